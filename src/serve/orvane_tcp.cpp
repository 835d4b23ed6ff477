/* The kernel's estimate of a client's connection (orvane_tcp.h). Once the
 * connection has carried data for a while, its throughput is what the
 * client took: the bytes it acknowledged over the time the socket was busy
 * sending (waiting on the client's window included, idle time between
 * requests not), which a player that reads slowly holds low. Before that,
 * the rate the kernel last delivered at, else its congestion window over
 * its round trip. */
#include "orvane_tcp.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

/* The busy time that makes a measure of the client's own rate. */
static constexpr uint64_t ORVANE_TCP_BUSY_US = 20000;

#define ORVANE_TCP_HAS(length, field)                                                              \
    ((length) >= offsetof(struct tcp_info, field) + sizeof(((struct tcp_info *)nullptr)->field))

int orvane_tcp_estimate(int fd, uint64_t *kbps, uint32_t *rtt_ms)
{
    struct tcp_info info;
    memset(&info, 0, sizeof info);
    socklen_t length = sizeof info;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_rtt == 0)
        return 0;
    const uint64_t rtt_us = info.tcpi_rtt;
    /* Bytes a second. */
    uint64_t rate = 0;
    if (ORVANE_TCP_HAS(length, tcpi_busy_time) && info.tcpi_busy_time >= ORVANE_TCP_BUSY_US)
        rate = info.tcpi_bytes_acked * 1000000 / info.tcpi_busy_time;
    if (rate == 0 && ORVANE_TCP_HAS(length, tcpi_delivery_rate))
        rate = info.tcpi_delivery_rate;
    if (rate == 0)
        rate = static_cast<uint64_t>(info.tcpi_snd_cwnd) * info.tcpi_snd_mss * 1000000 / rtt_us;
    *kbps = rate * 8 / 1000;
    *rtt_ms = static_cast<uint32_t>((rtt_us + 500) / 1000);
    return 1;
}
