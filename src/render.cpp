/*
 * The frame renderer: everything done with a scan once its holes are filled,
 * in a fixed order, with the sensor's own frame placed on the screen by the
 * pose transform. Also keeps the state of the safety zone monitor.
 */
#include "Vardello.h"

#include <GL/gl.h>
#include <cmath>
#include <cstdlib>

int a;
int nVert;
int b;

namespace {

/* The cosine and sine of every whole degree a step can have, made the same
 * way as the per-step formula so that the points come out identical. */
struct degreetable {
    bool filled;
    double cosine[2 * ANGLE_LIMIT + 1];
    double sine[2 * ANGLE_LIMIT + 1];
};
degreetable table;

double radians(int deg)
{
    return deg / 180.0 * PI_APPROX;
}

void filltable(void)
{
    for (int d = -ANGLE_LIMIT; d <= ANGLE_LIMIT; ++d) {
        double theta = radians(d);
        table.cosine[d + ANGLE_LIMIT] = cos(theta);
        table.sine[d + ANGLE_LIMIT] = sin(theta);
    }
    table.filled = true;
}

/* One open arc of radius r over the field of view's whole degrees. */
void arcvertices(double r)
{
    for (int d = (int)(angleMin + 90); d <= angleMax + 90; ++d) {
        double theta = radians(d);
        glVertex2f((float)(r * cos(theta)), (float)(r * sin(theta)));
    }
}

} // namespace

point steppoint(int i)
{
    if (!table.filled)
        filltable();
    int deg = urg_index2deg(&urg, i);
    double r = (double)data[i];
    double c, s;
    if (deg >= -ANGLE_LIMIT && deg <= ANGLE_LIMIT) {
        c = table.cosine[deg + ANGLE_LIMIT];
        s = table.sine[deg + ANGLE_LIMIT];
    } else {
        c = cos(radians(deg));
        s = sin(radians(deg));
    }
    /* Truncated toward zero, not rounded: 499.99999 is 499. */
    point p = {(int)(c * r), (int)(s * r)};
    return p;
}

pelement newscanrecord(void)
{
    pelement root = (pelement)malloc(sizeof *root);
    if (!root) {
        perror("allocazione fallita!");
        return nullptr;
    }
    root->ordnum = ++numelements;
    root->firstpoint = params.area_min_;
    root->lastpoint = params.area_max_;
    root->pnextl = nullptr;
    root->pnextr = nullptr;
    return root;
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

    for (int i = params.area_min_; i <= params.area_max_; ++i) {
        glColor4f(1, 1, 1, 1);
        coords[i] = steppoint(i);
        drawsquare(coords[i].x, coords[i].y, 5);
    }

    /* Without the whole-scan record the frame skips its segment stages and
     * still shows everything else. */
    lineslist = newscanrecord();
    if (lineslist) {
        pla(lineslist, SPLIT_TOLERANCE);
        lineslist = filter_radials(lineslist, RADIAL_TOLERANCE);
        printf("numelements adesso vale %d \n", numelements);
        lineslist = clean_list(lineslist);
        displaytree(lineslist);
        createlinesarray(lineslist);
        extractfeatures();
    }
    glPopMatrix();
    destroytree(lineslist);
    lineslist = nullptr;
    free(linesarray);
    linesarray = nullptr;
}
