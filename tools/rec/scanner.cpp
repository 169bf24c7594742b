/*
 * The scanner line that record and watch share: a serial port or a scanner
 * on Ethernet, named on the command line, connected through the core as the
 * viewer's live mode connects.
 */
#include "rec.h"

#include <cstring>

bool parseline(const char *port, const char *tcp, scannerline *line)
{
    line->tcp = tcp != nullptr;
    line->port = port ? port : SENSOR_PORT;
    line->tcpport = URG_TCP_PORT;
    if (port && tcp) {
        complain("--port and --tcp name two scanners; give one");
        return false;
    }
    line->name = line->port;
    if (!tcp)
        return true;
    /* HOST, HOST:PORT, or [ADDRESS]:PORT for an IPv6 address. */
    std::string text = tcp;
    size_t colon = text.rfind(':');
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 != text.size() && text[close + 1] != ':')) {
            complain("--tcp '%s': not HOST[:PORT]", tcp);
            return false;
        }
        line->host = text.substr(1, close - 1);
        colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    } else {
        /* An IPv6 address without brackets has colons of its own. */
        if (colon != std::string::npos && text.find(':') != colon)
            colon = std::string::npos;
        line->host = text.substr(0, colon);
    }
    if (colon != std::string::npos) {
        long long value;
        if (!parseint("--tcp", text.c_str() + colon + 1, 1, 65535, &value))
            return false;
        line->tcpport = (int)value;
    }
    if (line->host.empty()) {
        complain("--tcp '%s': no host", tcp);
        return false;
    }
    line->name = line->host + ":" + std::to_string(line->tcpport);
    return true;
}

bool connectline(const scannerline *line)
{
    std::memset(urg.serial_.error_string_, 0, sizeof urg.serial_.error_string_);
    int rc = line->tcp ? initURGtcp(line->host.c_str(), line->tcpport) : initURG(line->port);
    return rc == URG_CONNECTED;
}

const char *linereason(void)
{
    return urg.serial_.error_string_[0] ? urg.serial_.error_string_ : "no answer";
}
