/*
 * Display: the window and its millimetre view, the background grid with its
 * labels, and the end markers of segments, the longest's in white. One unit is one millimetre; the
 * view shows 12 m by 8 m, 10 mm to a pixel.
 */
#include "Vardello.h"

#include <GL/gl.h>
#include <SDL.h>
#include <cmath>

#include "strokefont.h"

SDL_Surface *initSDL(const char *long_title, const char *short_title)
{
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        return nullptr;
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 5);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 5);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 5);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 16);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Surface *screen = SDL_SetVideoMode(WINDOW_WIDTH, WINDOW_HEIGHT, 16, SDL_HWSURFACE | SDL_OPENGL);
    if (!screen) {
        fprintf(stderr, "Cannot SetVideoMode: %s\n", SDL_GetError());
        SDL_Quit();
        return nullptr;
    }
    SDL_WM_SetCaption(long_title, short_title);
    return screen;
}

void initGL(void)
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, VIEW_WIDTH, 0, VIEW_HEIGHT, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glClearColor(0, 0, 0.2f, 1);
    glDisable(GL_DEPTH_TEST);
}

/* One grid label, centred on (x, y), turned by rotation degrees; values up to
 * five digits, as numero holds them. */
static void drawlabel(unsigned short value, int x, int y, float rotation)
{
    char numero[6];
    glPushMatrix();
    glTranslatef((float)x, (float)y, 0);
    if (rotation != 0)
        glRotatef(rotation, 0, 0, 1000);
    glScalef(80, 80, 1);
    snprintf(numero, sizeof numero, "%d", value);
    drawtext(numero, 1, 0);
    glPopMatrix();
}

void eraseall(SDL_Surface *screen)
{
    (void)screen;
    glClear(GL_COLOR_BUFFER_BIT);
    glColor4f(1, 0, 0, 1);
    glBegin(GL_LINES);
    for (int x = 1000; x < VIEW_WIDTH; x += 1000) {
        glVertex2f((float)x, 200);
        glVertex2f((float)x, VIEW_HEIGHT);
    }
    glEnd();
    for (int x = 1000; x < VIEW_WIDTH; x += 1000)
        drawlabel((unsigned short)x, x, 100, 0);
    glBegin(GL_LINES);
    for (int y = 1000; y < VIEW_HEIGHT; y += 1000) {
        glVertex2f(200, (float)y);
        glVertex2f(VIEW_WIDTH, (float)y);
    }
    glEnd();
    for (int y = 1000; y < VIEW_HEIGHT; y += 1000)
        drawlabel((unsigned short)y, 100, y, 90);
}

/* 64-bit, since a damaged range can put a point at the edge of int. */
void squarecorners(int x, int y, int h)
{
    long long x0 = (long long)x - h, x1 = (long long)x + h;
    long long y0 = (long long)y - h, y1 = (long long)y + h;
    glVertex2f((float)x0, (float)y0);
    glVertex2f((float)x0, (float)y1);
    glVertex2f((float)x1, (float)y1);
    glVertex2f((float)x1, (float)y0);
}

void drawsquare(int x, int y, int h)
{
    glBegin(GL_QUADS);
    squarecorners(x, y, h);
    glEnd();
}

void drawsegment(pelement segmenttodisplay, float red, float green, float blue, float alpha)
{
    glColor4f(red, green, blue, alpha);
    point p1 = coords[segmenttodisplay->firstpoint];
    point p2 = coords[segmenttodisplay->lastpoint];
    /* Both ends in one batch, the same squares as the point markers they cover. */
    glBegin(GL_QUADS);
    squarecorners(p1.x, p1.y, POINT_MARKER);
    squarecorners(p2.x, p2.y, POINT_MARKER);
    glEnd();
}

void displaytree(pelement curpointer)
{
    if (!curpointer)
        return;
    displaytree(curpointer->pnextl);
    if (curpointer->ordnum != 0)
        drawsegment(curpointer, 0, 1, 1, 1);
    else
        drawsegment(curpointer, 1, 0, 0, 1);
    displaytree(curpointer->pnextr);
}

void extractfeatures(void)
{
    pelement longest = longestsegment();
    if (longest)
        drawsegment(longest, 1.0, 1.0, 1.0, 1.0);
}

void drawtriangle(point center, float angle, float red, float green, float blue, float alpha)
{
    const double thirds[3] = {0.0, 2.094395102392667, 4.188790204785334};
    glBegin(GL_TRIANGLES);
    glColor4f(red, green, blue, alpha);
    for (double third : thirds) {
        double theta = angle + third;
        glVertex2f((float)(center.x + 100 * cos(theta)), (float)(center.y + 100 * sin(theta)));
    }
    glEnd();
}

void stampatutto(const char *stringa)
{
    printf("********************************************\n%s\n", stringa);
    for (int i = params.area_min_; i <= params.area_max_; ++i)
        printf("%3d %5ld\n", i, data[i]);
    printf("********************************************\n");
}
