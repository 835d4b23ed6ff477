/* What the kernel knows of a client's TCP connection (TCP_INFO), apart
 * from the server's headers: the kernel's own structure and the C
 * library's differ in name and in fields. */
#ifndef ORVANE_TCP_H
#define ORVANE_TCP_H

#include <stdint.h>

/* The throughput the connection is estimated to carry to its client, in
 * kbit/s, and its smoothed round-trip time in milliseconds: 1 with both, 0
 * when the socket tells nothing (no TCP, no sample yet). */
int orvane_tcp_estimate(int fd, uint64_t *kbps, uint32_t *rtt_ms);

#endif
