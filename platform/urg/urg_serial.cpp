/*
 * Talking to a scanner on its serial port (placeholder until the protocol
 * lands): the port is opened, but no command is spoken yet.
 */
#include "urg_sensor.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int urg_connect(urg_t *urg, const char *device, long baudrate)
{
    (void)baudrate;
    std::memset(urg, 0, sizeof *urg);
    urg->serial_.fd_ = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return urg->serial_.fd_ < 0 ? -1 : 0;
}

void urg_disconnect(urg_t *urg)
{
    if (urg->serial_.fd_ >= 0)
        close(urg->serial_.fd_);
    urg->serial_.fd_ = -1;
}

int urg_parameters(urg_t *, urg_parameter_t *) { return -1; }
int urg_requestData(urg_t *, int, int, int) { return -1; }
int urg_receiveData(urg_t *, long *, int) { return -1; }
int urg_laserOff(urg_t *) { return -1; }
