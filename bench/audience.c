// The audience benchmark's players: N paced players of one live HLS stream,
// each on its own keep-alive connection, spread over a few epoll threads.
//
// A player reloads the playlist every --reload-ms, fetches each segment that
// is new to it once (on joining, only the newest), and reads a segment's body
// no faster than --rate bytes per second (a token bucket of --rcvbuf bytes,
// the socket's receive buffer set to the same size), as a viewer behind a
// link of that speed would. Playlists and response heads are read as they
// come. Requests go one at a time on the connection, a reload that falls due
// during a segment waits for it, as on a player's single connection.
//
//   audience --port P --path /live/s/index.m3u8 --players N --seconds D
//            --ramp-ms R [--rate 1048576] [--rcvbuf 65536] [--timeout 10]
//            [--threads 8] [--reload-ms 1000] --out FILE
//
// Players join evenly over the ramp. From ramp + seconds on no request is
// sent; the program ends once every request in flight has ended or timed out.
// Each request is one line of FILE:
//   kind sent_ms first_byte_ms last_byte_ms status error body_bytes seq
// kind P (playlist) or S (segment); times from the program's start and from
// the request's sending; -1 where it did not happen; error 0 for none, else
// one of the ERR_ codes below. A segment's body must start with "seg%08d\n"
// of its own sequence number and be --segment-bytes long. One JSON line of
// totals goes to standard output.
//
// Bounded: every request has a time-out (a request unanswered after it counts
// as timed out and its connection is closed and opened again), the program
// ends at ramp + seconds + timeout + 2 s at the latest.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { ERR_NONE, ERR_CONNECT, ERR_CLOSED, ERR_STATUS, ERR_FRAMING, ERR_BODY, ERR_TIMEOUT };
static const char *const err_names[] = {"none",    "connect", "closed", "status",
                                        "framing", "body",    "timeout"};

enum { ST_DOWN, ST_CONNECTING, ST_IDLE, ST_HEAD, ST_BODY };
enum { BODY_LENGTH, BODY_CHUNKED, BODY_CLOSE };
enum { CH_SIZE, CH_DATA, CH_DATA_END, CH_TRAILER, CH_DONE };

#define HEAD_MAX 16384
#define PLAYLIST_MAX 65536
#define QUEUE_MAX 8
#define NAME_MAX_LEN 128

typedef struct {
    char kind; // 'P' or 'S'
    double sent, first, last;
    int status, error;
    long long bytes;
    long seq;
} record;

typedef struct {
    int fd, state, thread;
    int reused;  // the connection already carried a response
    int retried; // this request was sent again after a stale keep-alive close
    double next_reload, sent, first, connect_start;
    // the request in flight
    char kind;
    long seq;
    char name[NAME_MAX_LEN];
    // response head and body
    char head[HEAD_MAX];
    int head_len;
    int status, body_mode, close_after;
    long long remaining, body_bytes, wire_bytes;
    int chunk_state;
    long long chunk_left;
    char size_line[64];
    int size_len;
    char *playlist;
    int playlist_len;
    char seg_start[16];
    int seg_start_len;
    // pacing
    double tokens, token_time;
    int paced; // removed from epoll, read on the ticks
    // segments to fetch
    long last_seq;
    long queue_seq[QUEUE_MAX];
    char queue_name[QUEUE_MAX][NAME_MAX_LEN];
    int queue_len;
} player;

typedef struct {
    int index, epfd, first, count;
    record *recs;
    size_t nrecs, cap;
    long long connects, reconnects, retries, skipped;
} worker;

static struct {
    int port, players, threads, rcvbuf, timeout_s;
    double seconds, ramp_ms, rate, reload_ms;
    long long segment_bytes;
    const char *host, *path, *out;
    char dir[512];
} cfg = {0, 0, 8, 65536, 10, 20, 2000, 1048576, 1000, 1048576, "127.0.0.1", NULL, NULL, ""};

static player *players;
static struct timespec t0;
static struct sockaddr_in target;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - t0.tv_sec) * 1e3 + (t.tv_nsec - t0.tv_nsec) / 1e6;
}

static void add_record(worker *w, const record *r)
{
    if (w->nrecs == w->cap) {
        w->cap = w->cap ? 2 * w->cap : 4096;
        w->recs = realloc(w->recs, w->cap * sizeof *w->recs);
        if (!w->recs) {
            perror("realloc");
            exit(1);
        }
    }
    w->recs[w->nrecs++] = *r;
}

static void close_conn(worker *w, player *p)
{
    if (p->fd >= 0) {
        epoll_ctl(w->epfd, EPOLL_CTL_DEL, p->fd, NULL);
        close(p->fd);
    }
    p->fd = -1;
    p->state = ST_DOWN;
    p->paced = 0;
    p->reused = 0;
}

static void watch(worker *w, player *p, int op, uint32_t events)
{
    struct epoll_event ev = {.events = events, .data.u32 = (uint32_t)(p - players)};
    if (epoll_ctl(w->epfd, op, p->fd, &ev) != 0 && op == EPOLL_CTL_MOD)
        epoll_ctl(w->epfd, EPOLL_CTL_ADD, p->fd, &ev);
}

static int open_conn(worker *w, player *p, double now)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Small, fixed, set before connecting so the window is small from the
    // start: the server meets a viewer's link, not loopback's memory.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cfg.rcvbuf, sizeof cfg.rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p->fd = fd;
    p->connect_start = now;
    w->connects++;
    if (connect(fd, (struct sockaddr *)&target, sizeof target) == 0) {
        p->state = ST_IDLE;
        watch(w, p, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP);
        return 0;
    }
    if (errno != EINPROGRESS) {
        close(fd);
        p->fd = -1;
        return -1;
    }
    p->state = ST_CONNECTING;
    watch(w, p, EPOLL_CTL_ADD, EPOLLOUT);
    return 0;
}

static void finish(worker *w, player *p, int error, double now);

static int send_request(worker *w, player *p, double now)
{
    char req[512];
    int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: audience\r\n\r\n",
                     p->name, cfg.host);
    ssize_t s = send(p->fd, req, (size_t)n, MSG_NOSIGNAL);
    if (s != n)
        return -1;
    p->state = ST_HEAD;
    p->head_len = 0;
    p->first = -1;
    p->body_bytes = p->wire_bytes = 0;
    p->playlist_len = 0;
    p->seg_start_len = 0;
    p->chunk_state = CH_SIZE;
    p->size_len = 0;
    if (p->kind == 'S') {
        // The link was idle: a full bucket.
        p->tokens = cfg.rcvbuf;
        p->token_time = now;
    }
    watch(w, p, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
    return 0;
}

// Starts the next request of an idle player if one is due: a segment in the
// queue first (it is what the player waits for), else a due reload.
static void next_request(worker *w, player *p, double now, double stop_at)
{
    if (now >= stop_at)
        return;
    if (p->queue_len > 0) {
        p->kind = 'S';
        p->seq = p->queue_seq[0];
        memcpy(p->name, p->queue_name[0], NAME_MAX_LEN);
        memmove(p->queue_seq, p->queue_seq + 1, (size_t)(p->queue_len - 1) * sizeof(long));
        memmove(p->queue_name, p->queue_name + 1, (size_t)(p->queue_len - 1) * NAME_MAX_LEN);
        p->queue_len--;
    } else if (now >= p->next_reload) {
        p->kind = 'P';
        p->seq = -1;
        snprintf(p->name, NAME_MAX_LEN, "%s", cfg.path);
        // Reloads keep their phase; one that waited for a segment is not
        // followed by a burst of catch-up reloads.
        while (p->next_reload <= now)
            p->next_reload += cfg.reload_ms;
    } else {
        return;
    }
    p->sent = now;
    p->retried = 0;
    if (p->state == ST_DOWN) {
        if (open_conn(w, p, now) != 0) {
            finish(w, p, ERR_CONNECT, now);
            return;
        }
        if (p->state == ST_CONNECTING)
            return; // sent once connected
    }
    if (send_request(w, p, now) != 0) {
        close_conn(w, p);
        if (open_conn(w, p, now) != 0) {
            finish(w, p, ERR_CONNECT, now);
            return;
        }
        if (p->state == ST_IDLE && send_request(w, p, now) != 0)
            finish(w, p, ERR_CLOSED, now);
    }
}

static void parse_playlist(worker *w, player *p)
{
    long media_seq = 0, seq;
    int first_fetch = p->last_seq < 0;
    long newest = -1;
    char newest_name[NAME_MAX_LEN] = "";
    char *text = p->playlist, *end = p->playlist + p->playlist_len;
    int index = 0;
    while (text < end) {
        char *nl = memchr(text, '\n', (size_t)(end - text));
        char *line_end = nl ? nl : end;
        size_t len = (size_t)(line_end - text);
        if (len > 0 && text[len - 1] == '\r')
            len--;
        if (len > 22 && strncmp(text, "#EXT-X-MEDIA-SEQUENCE:", 22) == 0) {
            media_seq = strtol(text + 22, NULL, 10);
        } else if (len > 0 && text[0] != '#' && len + strlen(cfg.dir) < NAME_MAX_LEN) {
            seq = media_seq + index++;
            char name[NAME_MAX_LEN + sizeof cfg.dir]; // the length is checked above
            snprintf(name, sizeof name, "%s%.*s", cfg.dir, (int)len, text);
            if (first_fetch) {
                newest = seq;
                memcpy(newest_name, name, NAME_MAX_LEN);
            } else if (seq > p->last_seq) {
                if (p->queue_len == QUEUE_MAX) {
                    w->skipped++; // a player that far behind drops the oldest
                    memmove(p->queue_seq, p->queue_seq + 1, (QUEUE_MAX - 1) * sizeof(long));
                    memmove(p->queue_name, p->queue_name + 1, (QUEUE_MAX - 1) * NAME_MAX_LEN);
                    p->queue_len--;
                }
                p->queue_seq[p->queue_len] = seq;
                memcpy(p->queue_name[p->queue_len], name, NAME_MAX_LEN);
                p->queue_len++;
                p->last_seq = seq;
            }
        }
        text = line_end + 1;
    }
    if (first_fetch && newest >= 0) {
        p->queue_seq[0] = newest;
        memcpy(p->queue_name[0], newest_name, NAME_MAX_LEN);
        p->queue_len = 1;
        p->last_seq = newest;
    }
}

static void finish(worker *w, player *p, int error, double now)
{
    record r = {p->kind,
                p->sent,
                p->first >= 0 ? p->first - p->sent : -1,
                error ? -1 : now - p->sent,
                p->status,
                error,
                p->body_bytes,
                p->seq};
    if (!error && p->kind == 'S') {
        char want[16];
        snprintf(want, sizeof want, "seg%08ld\n", p->seq);
        if (p->status != 200)
            r.error = ERR_STATUS;
        else if (p->body_bytes != cfg.segment_bytes || p->seg_start_len < 12 ||
                 memcmp(p->seg_start, want, 12) != 0)
            r.error = ERR_BODY;
    } else if (!error && p->status != 200) {
        r.error = ERR_STATUS;
    }
    if (r.error)
        r.last = -1;
    add_record(w, &r);
    if (!error && p->kind == 'P' && p->status == 200)
        parse_playlist(w, p);
    if (p->paced) {
        p->paced = 0;
    }
    if (error || p->close_after || p->body_mode == BODY_CLOSE) {
        if (p->fd >= 0)
            w->reconnects++;
        close_conn(w, p);
    } else {
        p->state = ST_IDLE;
        p->reused = 1;
        watch(w, p, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
    }
}

static int parse_head(player *p, char *head, int len)
{
    head[len] = 0;
    if (strncmp(head, "HTTP/1.", 7) != 0)
        return -1;
    p->status = atoi(head + 9);
    p->body_mode = BODY_CLOSE;
    p->close_after = strncmp(head, "HTTP/1.0", 8) == 0;
    p->remaining = -1;
    for (char *line = strstr(head, "\r\n"); line && line[2]; line = strstr(line + 2, "\r\n")) {
        char *h = line + 2;
        if (strncasecmp(h, "content-length:", 15) == 0) {
            p->remaining = atoll(h + 15);
            if (p->body_mode != BODY_CHUNKED)
                p->body_mode = BODY_LENGTH;
        } else if (strncasecmp(h, "transfer-encoding:", 18) == 0) {
            if (strcasestr(h, "chunked") && strcasestr(h, "chunked") < strstr(h, "\r\n"))
                p->body_mode = BODY_CHUNKED;
        } else if (strncasecmp(h, "connection:", 11) == 0) {
            char *e = strstr(h, "\r\n");
            char *c = strcasestr(h, "close");
            if (c && c < e)
                p->close_after = 1;
            char *k = strcasestr(h, "keep-alive");
            if (k && k < e)
                p->close_after = 0;
        }
    }
    if (p->status == 204 || p->status == 304)
        p->body_mode = BODY_LENGTH, p->remaining = 0;
    return 0;
}

static void body_data(player *p, const char *d, long long n)
{
    if (p->kind == 'P') {
        long long room = PLAYLIST_MAX - p->playlist_len;
        long long k = n < room ? n : room;
        memcpy(p->playlist + p->playlist_len, d, (size_t)k);
        p->playlist_len += (int)k;
    } else if (p->seg_start_len < 16) {
        long long k = 16 - p->seg_start_len < n ? 16 - p->seg_start_len : n;
        memcpy(p->seg_start + p->seg_start_len, d, (size_t)k);
        p->seg_start_len += (int)k;
    }
    p->body_bytes += n;
}

// Feeds body bytes; returns 1 when the response is whole, 0 for more, -1 on
// a framing error.
static int feed_body(player *p, const char *d, long long n)
{
    if (p->body_mode == BODY_LENGTH) {
        if (n > p->remaining)
            return -1; // nothing may follow: requests are not pipelined
        body_data(p, d, n);
        p->remaining -= n;
        return p->remaining == 0;
    }
    if (p->body_mode == BODY_CLOSE) {
        body_data(p, d, n);
        return 0;
    }
    while (n > 0) {
        switch (p->chunk_state) {
        case CH_SIZE:
        case CH_TRAILER: {
            char c = *d++;
            n--;
            if (c == '\n') {
                p->size_line[p->size_len] = 0;
                if (p->chunk_state == CH_TRAILER) {
                    if (p->size_len <= 1) { // the blank line that ends the trailers
                        p->chunk_state = CH_DONE;
                        return n == 0 ? 1 : -1;
                    }
                    p->size_len = 0;
                    break;
                }
                char *endp;
                p->chunk_left = strtoll(p->size_line, &endp, 16);
                if (endp == p->size_line || p->chunk_left < 0)
                    return -1;
                p->size_len = 0;
                p->chunk_state = p->chunk_left == 0 ? CH_TRAILER : CH_DATA;
            } else {
                if (p->size_len >= (int)sizeof p->size_line - 1)
                    return -1;
                p->size_line[p->size_len++] = c;
            }
            break;
        }
        case CH_DATA: {
            long long k = n < p->chunk_left ? n : p->chunk_left;
            body_data(p, d, k);
            d += k;
            n -= k;
            p->chunk_left -= k;
            if (p->chunk_left == 0) {
                p->chunk_state = CH_DATA_END;
                p->size_len = 0;
            }
            break;
        }
        case CH_DATA_END: {
            char c = *d++;
            n--;
            if (c == '\n') {
                if (p->size_len != 1)
                    return -1;
                p->size_len = 0;
                p->chunk_state = CH_SIZE;
            } else if (c == '\r' && p->size_len == 0) {
                p->size_len = 1;
            } else {
                return -1;
            }
            break;
        }
        default:
            return -1;
        }
    }
    return 0;
}

// Reads what the socket has, at most limit bytes (the pace); returns the
// bytes read, -1 after finishing the request with an error or at its end.
static long long read_some(worker *w, player *p, char *buf, long long limit, double now)
{
    long long want = limit < 65536 ? limit : 65536;
    ssize_t n = recv(p->fd, buf, (size_t)want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        n = 0; // a reset: as a close
    }
    if (n == 0) {
        if (p->state == ST_BODY && p->body_mode == BODY_CLOSE) {
            p->close_after = 1;
            finish(w, p, ERR_NONE, now);
            return -1;
        }
        if (p->state == ST_HEAD && p->head_len == 0 && p->reused && !p->retried) {
            // The server closed the idle connection as the request went out:
            // a player sends it again on a new one.
            w->retries++;
            close_conn(w, p);
            p->retried = 1;
            if (open_conn(w, p, now) == 0 &&
                (p->state == ST_CONNECTING || send_request(w, p, now) == 0))
                return -1;
        }
        finish(w, p, ERR_CLOSED, now);
        return -1;
    }
    if (p->first < 0)
        p->first = now;
    p->wire_bytes += n;
    char *d = buf;
    long long left = n;
    if (p->state == ST_HEAD) {
        int room = HEAD_MAX - 1 - p->head_len;
        int k = left < room ? (int)left : room;
        memcpy(p->head + p->head_len, d, (size_t)k);
        int old = p->head_len;
        p->head_len += k;
        p->head[p->head_len] = 0;
        char *end = strstr(p->head, "\r\n\r\n");
        if (!end) {
            if (p->head_len >= HEAD_MAX - 1) {
                finish(w, p, ERR_FRAMING, now);
                return -1;
            }
            return n;
        }
        int head_bytes = (int)(end + 4 - p->head);
        if (parse_head(p, p->head, head_bytes) != 0) {
            finish(w, p, ERR_FRAMING, now);
            return -1;
        }
        p->state = ST_BODY;
        d += head_bytes - old;
        left -= head_bytes - old;
        if (p->body_mode == BODY_LENGTH && p->remaining == 0 && left == 0) {
            finish(w, p, ERR_NONE, now);
            return -1;
        }
        if (p->kind == 'S') {
            // The body is read at the link's pace, on the ticks.
            p->paced = 1;
            watch(w, p, EPOLL_CTL_MOD, 0);
        }
    }
    if (left > 0) {
        int r = feed_body(p, d, left);
        if (r != 0) {
            finish(w, p, r < 0 ? ERR_FRAMING : ERR_NONE, now);
            return -1;
        }
    }
    return n;
}

static void on_event(worker *w, player *p, uint32_t ev, char *buf, double now, double stop_at)
{
    if (p->state == ST_CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (EPOLLERR | EPOLLHUP))) {
            close_conn(w, p);
            finish(w, p, ERR_CONNECT, now);
            return;
        }
        p->state = ST_IDLE;
        if (send_request(w, p, now) != 0) {
            close_conn(w, p);
            finish(w, p, ERR_CONNECT, now);
        }
        return;
    }
    if (p->state == ST_IDLE) {
        // Only a close (or stray bytes) can come now: drop the connection,
        // the next request opens a new one.
        close_conn(w, p);
        return;
    }
    if (p->paced) {
        // Events are off while paced; a close or an error still reports:
        // what is left is read at once, or the wait would spin until a tick.
        if (ev & (EPOLLHUP | EPOLLERR))
            while (p->paced && read_some(w, p, buf, 65536, now) > 0)
                ;
        return;
    }
    // A segment's head is read in small pieces, so that little of its body
    // comes with it faster than the pace.
    long long limit = p->kind == 'S' ? 2048 : 65536;
    for (int i = 0; i < 4 && p->state >= ST_HEAD && !p->paced; i++) {
        if (read_some(w, p, buf, limit, now) <= 0)
            break;
    }
    (void)stop_at;
}

static void pace(worker *w, player *p, char *buf, double now)
{
    p->tokens += cfg.rate * (now - p->token_time) / 1e3;
    p->token_time = now;
    if (p->tokens > cfg.rcvbuf)
        p->tokens = cfg.rcvbuf;
    while (p->paced && p->tokens >= 1) {
        long long n = read_some(w, p, buf, (long long)p->tokens, now);
        if (n <= 0)
            break;
        p->tokens -= (double)n;
    }
}

static void *run(void *arg)
{
    worker *w = arg;
    char *buf = malloc(65536);
    struct epoll_event evs[256];
    double stop_at = cfg.ramp_ms + cfg.seconds * 1e3;
    double hard_end = stop_at + cfg.timeout_s * 1e3 + 2000;
    double last_tick = 0, last_scan = 0;
    for (;;) {
        double now = now_ms();
        int n = epoll_wait(w->epfd, evs, 256, 5);
        now = now_ms();
        for (int i = 0; i < n; i++)
            on_event(w, &players[evs[i].data.u32], evs[i].events, buf, now, stop_at);
        if (now - last_tick >= 10) {
            last_tick = now;
            int busy = 0;
            for (int i = w->first; i < w->first + w->count; i++) {
                player *p = &players[i];
                if (p->paced)
                    pace(w, p, buf, now);
                if (p->state == ST_IDLE || p->state == ST_DOWN) {
                    if (p->next_reload >= 0)
                        next_request(w, p, now, stop_at);
                }
                if (p->state == ST_CONNECTING || p->state == ST_HEAD || p->state == ST_BODY)
                    busy++;
            }
            if (now - last_scan >= 100) {
                last_scan = now;
                for (int i = w->first; i < w->first + w->count; i++) {
                    player *p = &players[i];
                    if ((p->state == ST_CONNECTING || p->state == ST_HEAD || p->state == ST_BODY) &&
                        now - p->sent > cfg.timeout_s * 1e3) {
                        close_conn(w, p);
                        finish(w, p, ERR_TIMEOUT, now);
                    }
                }
            }
            if ((now >= stop_at && busy == 0) || now >= hard_end)
                break;
        }
    }
    free(buf);
    return NULL;
}

static double arg_num(int argc, char **argv, int *i)
{
    if (*i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", argv[*i]);
        exit(2);
    }
    return atof(argv[++*i]);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--port"))
            cfg.port = (int)arg_num(argc, argv, &i);
        else if (!strcmp(a, "--host") && i + 1 < argc)
            cfg.host = argv[++i];
        else if (!strcmp(a, "--path") && i + 1 < argc)
            cfg.path = argv[++i];
        else if (!strcmp(a, "--out") && i + 1 < argc)
            cfg.out = argv[++i];
        else if (!strcmp(a, "--players"))
            cfg.players = (int)arg_num(argc, argv, &i);
        else if (!strcmp(a, "--threads"))
            cfg.threads = (int)arg_num(argc, argv, &i);
        else if (!strcmp(a, "--rcvbuf"))
            cfg.rcvbuf = (int)arg_num(argc, argv, &i);
        else if (!strcmp(a, "--timeout"))
            cfg.timeout_s = (int)arg_num(argc, argv, &i);
        else if (!strcmp(a, "--seconds"))
            cfg.seconds = arg_num(argc, argv, &i);
        else if (!strcmp(a, "--ramp-ms"))
            cfg.ramp_ms = arg_num(argc, argv, &i);
        else if (!strcmp(a, "--rate"))
            cfg.rate = arg_num(argc, argv, &i);
        else if (!strcmp(a, "--reload-ms"))
            cfg.reload_ms = arg_num(argc, argv, &i);
        else if (!strcmp(a, "--segment-bytes"))
            cfg.segment_bytes = (long long)arg_num(argc, argv, &i);
        else {
            fprintf(stderr, "unknown argument %s\n", a);
            return 2;
        }
    }
    if (!cfg.port || !cfg.players || !cfg.path || !cfg.out || cfg.path[0] != '/') {
        fprintf(stderr, "usage: audience --port P --path /dir/index.m3u8 --players N --out FILE\n");
        return 2;
    }
    const char *slash = strrchr(cfg.path, '/');
    snprintf(cfg.dir, sizeof cfg.dir, "%.*s", (int)(slash - cfg.path + 1), cfg.path);
    if (cfg.threads > cfg.players)
        cfg.threads = cfg.players;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)cfg.port);
    if (inet_pton(AF_INET, cfg.host, &target.sin_addr) != 1) {
        fprintf(stderr, "--host must be an IPv4 address\n");
        return 2;
    }
    players = calloc((size_t)cfg.players, sizeof *players);
    worker *workers = calloc((size_t)cfg.threads, sizeof *workers);
    if (!players || !workers)
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < cfg.players; i++) {
        player *p = &players[i];
        p->fd = -1;
        p->state = ST_DOWN;
        p->last_seq = -1;
        // Joined evenly over the ramp, so the reloads spread over the second.
        p->next_reload = cfg.ramp_ms * i / cfg.players;
        p->playlist = malloc(PLAYLIST_MAX);
        if (!p->playlist)
            return 1;
    }
    pthread_t *tids = calloc((size_t)cfg.threads, sizeof *tids);
    for (int t = 0; t < cfg.threads; t++) {
        worker *w = &workers[t];
        w->index = t;
        w->first = cfg.players * t / cfg.threads;
        w->count = cfg.players * (t + 1) / cfg.threads - w->first;
        w->epfd = epoll_create1(EPOLL_CLOEXEC);
        for (int i = w->first; i < w->first + w->count; i++)
            players[i].thread = t;
        pthread_create(&tids[t], NULL, run, w);
    }
    long long connects = 0, reconnects = 0, retries = 0, skipped = 0, nrecs = 0;
    long long errors[7] = {0};
    FILE *out = fopen(cfg.out, "w");
    if (!out) {
        perror(cfg.out);
        return 1;
    }
    for (int t = 0; t < cfg.threads; t++) {
        worker *w = &workers[t];
        pthread_join(tids[t], NULL);
        connects += w->connects;
        reconnects += w->reconnects;
        retries += w->retries;
        skipped += w->skipped;
        for (size_t i = 0; i < w->nrecs; i++) {
            record *r = &w->recs[i];
            fprintf(out, "%c %.3f %.3f %.3f %d %d %lld %ld\n", r->kind, r->sent, r->first, r->last,
                    r->status, r->error, r->bytes, r->seq);
            errors[r->error]++;
            nrecs++;
        }
    }
    fclose(out);
    int still = 0;
    for (int i = 0; i < cfg.players; i++)
        still += players[i].state >= ST_CONNECTING && players[i].state != ST_IDLE;
    printf("{\"requests\": %lld, \"connects\": %lld, \"reconnects\": %lld, \"retries\": %lld, "
           "\"skipped\": %lld, \"unfinished\": %d, \"elapsed_ms\": %.0f",
           nrecs, connects, reconnects, retries, skipped, still, now_ms());
    for (int e = 1; e < 7; e++)
        printf(", \"%s\": %lld", err_names[e], errors[e]);
    printf("}\n");
    return 0;
}
