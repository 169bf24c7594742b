/*
 * The frame renderer: everything done with a scan once its holes are filled,
 * in a fixed order, with the sensor's own frame placed on the screen by the
 * pose transform; and the safety zone's window side, its presses and its
 * drawing. The work itself is the core's (src/chain, src/zone).
 */
#include "Vardello.h"

#include <GL/gl.h>
#include <SDL.h>
#include <cmath>

namespace {

/* One open arc of radius r over the field of view's whole degrees. */
void arcvertices(double r)
{
    for (int d = (int)(angleMin + 90); d <= angleMax + 90; ++d) {
        double theta = radians(d);
        glVertex2f((float)(r * cos(theta)), (float)(r * sin(theta)));
    }
}

/* The safety zone as the last zone pass found it; all of it yellow, so it
 * goes out in two batches. */
void drawzoneshape(void)
{
    const zoneoutline *shape = &zoneshape;
    if (shape->markers == 0)
        return;
    glColor4f(1, 1, 0, 1);
    glBegin(GL_QUADS);
    for (int k = 0; k < shape->markers; ++k)
        squarecorners((int)mouse_x[shape->marked[k]], (int)mouse_y[shape->marked[k]], CORNER_MARKER);
    glEnd();
    glBegin(GL_LINES);
    for (int k = 0; k < shape->lines; ++k)
        for (int end = 0; end < 2; ++end)
            glVertex2f(mouse_x[shape->edges[k][end]], mouse_y[shape->edges[k][end]]);
    glEnd();
}

void drawobstacle(point p)
{
    glColor4f(0, 1, 0, 1);
    drawsquare(p.x, p.y, OBSTACLE_MARKER);
}

} // namespace

void drawzone(void)
{
    zonepass();
    drawzoneshape();
}

void checkobstacle(int i)
{
    if (obstaclestep(i))
        drawobstacle(coords[i]);
}

void vertexentry(const SDL_Event *event, int *contaClick)
{
    if (event->type != SDL_MOUSEBUTTONDOWN || event->button.button != SDL_BUTTON_LEFT)
        return;
    zonepress(event->button.x, event->button.y, contaClick);
}

void render(SDL_Surface *screen, int xsensor, int ysensor, int phisensor)
{
    eraseall(screen);
    glPushMatrix();
    glTranslatef((float)xsensor, (float)ysensor, 0);
    glRotatef((float)phisensor, 0, 0, 1000);

    /* The outline is drawn in the red that eraseall leaves current. */
    double range = (double)params.distance_max_;
    glBegin(GL_LINE_STRIP);
    glVertex2f(0, 0);
    arcvertices(range);
    glVertex2f(0, 0);
    glEnd();

    glColor4f(1, 0, 0, 1);
    for (long r = 1000; r < params.distance_max_; r += 1000) {
        glBegin(GL_LINE_STRIP);
        arcvertices((double)r);
        glEnd();
    }

    /* Each point once its zone step is done: its marker, the zone over it,
     * and a report's green square. */
    framestep f;
    framebegin(&f, FRAME_ZONE, 0);
    while (framenext(&f)) {
        glColor4f(1, 1, 1, 1);
        drawsquare(coords[f.i].x, coords[f.i].y, POINT_MARKER);
        drawzoneshape();
        if (f.reported)
            drawobstacle(coords[f.i]);
    }

    /* Without the whole-scan record the frame skips its segment drawing and
     * still shows everything else. */
    if (framechain(&f) >= 0) {
        printf("numelements adesso vale %d \n", f.made);
        displaytree(f.tree);
        extractfeatures();
    }
    glPopMatrix();
    frameend(&f);
}
