/*
 * Fuzz target: any bytes as a scanner's replies, decoded by the sensor
 * layer's own reading of a reply. The input is up to four replies separated
 * by NUL bytes (which no scanner sends): to the parameters request, to laser
 * on, to a scan and to laser off. Each is served on a socket of its own whose
 * far end stops sending once the reply is written, so a short reply fails at
 * once instead of waiting out the deadline.
 */
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "scene.h"
#include "urg_sensor.h"

namespace {

/* The descriptor the layer takes for its port; above the standard three. */
const int PORT_FD = 10;

/* The scanner's end of the port: it takes our commands, and says no more
 * than the reply it was given. */
int scannerside = -1;

/* Puts reply on the port as the next thing the scanner says. */
bool serve(const std::string &reply)
{
    if (scannerside >= 0)
        close(scannerside);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    size_t done = 0;
    while (done < reply.size()) {
        ssize_t n = write(pair[1], reply.data() + done, reply.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    shutdown(pair[1], SHUT_WR);
    scannerside = pair[1];
    dup2(pair[0], PORT_FD);
    close(pair[0]);
    return true;
}

} // namespace

/* Our commands go to a socket whose far end is closed: a failed write, not a
 * signal, as on a port whose scanner went away. */
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    std::vector<std::string> replies(1);
    for (size_t k = 0; k < size; ++k) {
        if (bytes[k] == 0 && replies.size() < 4)
            replies.emplace_back();
        else
            replies.back() += (char)bytes[k];
    }
    replies.resize(4);

    static urg_t urg;
    std::memset(&urg, 0, sizeof urg);
    urg.is_laser_on_ = UrgLaserUnknown;
    if (!serve(replies[0]))
        return 0;
    urg.serial_.fd_ = PORT_FD;
    urg_parameter_t params;
    if (urg_parameters(&urg, &params) < 0) {
        /* The scan is still tried, as the room's scanner asks for it. */
        scene_preset(240, &urg.parameters_);
    }
    serve(replies[1]);
    if (urg_requestData(&urg, URG_GD, URG_FIRST, URG_LAST) == 0) {
        serve(replies[2]);
        int entries = urg_dataMax(&urg);
        if (entries > 0 && entries <= 10000) {
            std::vector<long> data((size_t)entries, 0);
            urg_receiveData(&urg, data.data(), entries);
        }
    }
    serve(replies[3]);
    urg_laserOff(&urg);
    urg_disconnect(&urg);
    return 0;
}
