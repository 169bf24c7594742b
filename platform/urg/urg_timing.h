/*
 * How long the sensor layer waits for a scanner. The defaults suit real
 * scanners on a real line; the layer's tests shorten them so that a silent
 * scanner costs them a fraction of a second, not whole seconds. Set them
 * before connecting, never while another thread talks to a scanner.
 */
#ifndef URG_TIMING_H
#define URG_TIMING_H

typedef struct {
    int reply_ms;      /* a whole reply */
    int laser_off_ms;  /* the reply to laser off, which ends every run */
    int connect_ms;    /* a TCP connection, all the name's addresses together */
    int stop_quiet_ms; /* a line this long quiet has stopped streaming */
    int stop_limit_ms; /* a stream that goes on past this cannot be stopped */
} urg_timeouts_t;

/* The defaults. */
void urg_defaultTimeouts(urg_timeouts_t *timeouts);
/* Every wait from now on; null restores the defaults. */
void urg_setTimeouts(const urg_timeouts_t *timeouts);

#endif
