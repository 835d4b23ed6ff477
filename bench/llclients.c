/* Held LL-HLS clients for bench/llhold.py: opens N keep-alive connections
 * to HOST:PORT beforehand, prints "connected", then for each path read as a
 * line on stdin sends the same GET on every connection at once and reads
 * every answer, and prints one JSON line per client, then "done":
 *   {"status": S, "sent": T, "first": T, "whole": T, "hash": "H"}
 * Times are CLOCK_MONOTONIC seconds (the clock Python's time.monotonic
 * reads), first and whole are the first and the last byte of the whole
 * answer, H is the body's FNV-1a 64. Status -1 is a connection closed
 * before a whole answer, 0 no whole answer within 30 s. An empty line or
 * the end of stdin ends it.
 *
 * The connections are shared over a few threads (--threads, 4 by default),
 * each with an epoll of its own and pinned to one CPU of the process's
 * affinity: one Python process reading 1,000 answers measured its own
 * reading, not the servers' spread.
 *
 * usage: llclients HOST PORT COUNT [THREADS] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Main opens every connection, deals them out to worker threads once, and from then on only builds
   requests and prints results. Each round is fenced by two barriers: main fills the shared request
   and meets the workers at the first, each worker sends and reads for its own clients, and main
   prints after the second. That order is what lets the request, the results and the quit flag be
   shared without a lock. Within a worker, received bytes go through an incremental parser that
   keeps its place in the client, so an answer may arrive cut at any byte. */
#define HEAD_MAX 16384
#define SECONDS 30

/* A body with a length goes HEAD, LENGTH, DONE. A chunked one goes from HEAD to CHUNK_SIZE, then
   round CHUNK_DATA, CHUNK_CRLF and CHUNK_SIZE until a size of 0 leads through TRAILER to DONE. */
enum body_state { HEAD, LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_CRLF, TRAILER, DONE };

/* One connection and its parser. Between the barriers it belongs to a single worker; the socket
   lasts across rounds, while the result and parser fields are reset by herd. */
struct client {
    int fd;
    int status;
    /* first and whole are -1 until they happen, and are printed as such. */
    double sent, first, whole;
    uint64_t hash;
    enum body_state state;
    char head[HEAD_MAX];
    size_t head_len;
    /* Bytes still to come of the whole body in LENGTH, of the current chunk in CHUNK_DATA. */
    uint64_t remaining;
    char line[256];
    size_t line_len;
};

struct worker {
    pthread_t thread;
    int cpu;
    struct client **clients;
    size_t count;
};

static char request[2048];
static size_t request_len;
static pthread_barrier_t start_barrier, end_barrier;
static int quitting;

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void hash_bytes(struct client *c, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        /* Without the cast a byte of 0x80 or above would be sign-extended where char is signed and
           flip the upper bits of the hash too. */
        c->hash ^= (unsigned char)p[i];
        c->hash *= 1099511628211ULL;
    }
}

/* With number set, stores the field's decimal value and value_prefix may be NULL; otherwise tells
   whether the value starts with value_prefix. The first field of that name decides. */
static int has_field(const char *head, const char *name, const char *value_prefix, uint64_t *number)
{
    /* Fields are matched case-insensitively at the start of a line. */
    size_t n = strlen(name);
    /* Starting from the first line end skips the status line. */
    for (const char *l = strstr(head, "\r\n"); l; l = strstr(l + 2, "\r\n")) {
        const char *f = l + 2;
        /* The colon check makes the name match whole: "content-length" does not match
           "Content-Length-X:". f[n] is read only after n characters matched, so it stays within
           the string. */
        if (strncasecmp(f, name, n) != 0 || f[n] != ':')
            continue;
        const char *v = f + n + 1;
        while (*v == ' ' || *v == '\t')
            v++;
        if (number) {
            *number = strtoull(v, NULL, 10);
            return 1;
        }
        return strncasecmp(v, value_prefix, strlen(value_prefix)) == 0;
    }
    return 0;
}

/* Parses what came: returns 1 once the answer is whole, -1 if it cannot be
 * read. */
static int feed(struct client *c, const char *p, size_t n)
{
    /* DONE must be entered even with no input left, since that case gives the verdict: whole if
       nothing follows, unreadable if bytes are left over. */
    while (n > 0 || c->state == DONE) {
        switch (c->state) {
        case HEAD: {
            size_t take = n < HEAD_MAX - 1 - c->head_len ? n : HEAD_MAX - 1 - c->head_len;
            /* n is above 0 here, so nothing to take means that the head filled its buffer without
               ending. */
            if (take == 0)
                return -1;
            memcpy(c->head + c->head_len, p, take);
            size_t before = c->head_len;
            c->head_len += take;
            c->head[c->head_len] = '\0';
            char *end = strstr(c->head, "\r\n\r\n");
            if (!end) {
                p += take;
                n -= take;
                break;
            }
            size_t head_end = (size_t)(end - c->head) + 4;
            /* Only the bytes of this call that belong to the head are used up. With 100 bytes held
               before and a head of 120, used is 20 and the rest of p is body. */
            size_t used = head_end - before;
            p += used;
            n -= used;
            /* Cuts off body bytes that were copied along, so that has_field cannot find a field in
               them; the last field keeps its line end. */
            end[2] = '\0';
            c->status = atoi(strchr(c->head, ' ') ? strchr(c->head, ' ') + 1 : "0");
            uint64_t length;
            if (has_field(c->head, "content-length", NULL, &length)) {
                c->remaining = length;
                /* An empty body is whole at once and its hash stays at the starting value. */
                c->state = length ? LENGTH : DONE;
            } else if (has_field(c->head, "transfer-encoding", "chunked", NULL)) {
                c->state = CHUNK_SIZE;
                c->line_len = 0;
            } else {
                return -1;
            }
            break;
        }
        case LENGTH:
        case CHUNK_DATA: {
            size_t take = n < c->remaining ? n : (size_t)c->remaining;
            /* Only payload is hashed, never chunk framing, so the same body gives the same hash
               whether sent chunked or with a length. */
            hash_bytes(c, p, take);
            p += take;
            n -= take;
            c->remaining -= take;
            if (c->remaining == 0) {
                c->state = c->state == LENGTH ? DONE : CHUNK_CRLF;
                c->line_len = 0;
            }
            break;
        }
        case CHUNK_CRLF:
        case CHUNK_SIZE:
        case TRAILER: {
            char ch = *p++;
            n--;
            if (ch != '\n') {
                /* Characters beyond 255 are dropped, not refused. */
                if (ch != '\r' && c->line_len < sizeof c->line - 1)
                    c->line[c->line_len++] = ch;
                break;
            }
            c->line[c->line_len] = '\0';
            if (c->state == CHUNK_CRLF) {
                c->state = CHUNK_SIZE;
            } else if (c->state == CHUNK_SIZE) {
                /* strtoull stops at the first character that is no hex digit, so a chunk extension
                   is ignored: "1a;x" gives 26. */
                c->remaining = strtoull(c->line, NULL, 16);
                c->state = c->remaining ? CHUNK_DATA : TRAILER;
            } else if (c->line_len == 0) {
                /* Trailer fields are skipped up to an empty line. For "0\r\n\r\n" the first line
                   leads to TRAILER and the empty second one ends the answer. */
                c->state = DONE;
            }
            c->line_len = 0;
            break;
        }
        case DONE:
            return n == 0 ? 1 : -1;
        }
    }
    return c->state == DONE ? 1 : 0;
}

static void pin(int cpu)
{
    /* -1 means that the affinity could not be read; the thread then runs wherever the scheduler
       puts it. */
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

/* One round for one worker: sends on all its connections first, then reads until each has answered
   or failed, or the deadline passes. */
static void herd(struct worker *w)
{
    int ep = epoll_create1(0);
    /* Counts clients still awaited. One whose send failed is never added, so it cannot hold the
       round until the deadline. */
    size_t open = 0;
    for (size_t i = 0; i < w->count; i++) {
        struct client *c = w->clients[i];
        c->status = 0;
        c->first = c->whole = -1;
        c->hash = 14695981039346656037ULL;
        c->state = HEAD;
        c->head_len = 0;
        c->line_len = 0;
        c->sent = now();
        /* A request is far smaller than any send buffer. */
        if (send(c->fd, request, request_len, MSG_NOSIGNAL) != (ssize_t)request_len) {
            c->status = -1;
            continue;
        }
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        open++;
    }
    /* One buffer serves all clients in turn, because feed keeps no pointer into it. */
    char *buf = malloc(1 << 20);
    struct epoll_event events[256];
    double deadline = now() + SECONDS;
    while (open > 0) {
        double left = deadline - now();
        if (left <= 0)
            break;
        /* Rounded up: with 0.4 ms left a plain conversion would give a timeout of 0 and make the
           loop spin. */
        int k = epoll_wait(ep, events, 256, (int)(left * 1000) + 1);
        for (int e = 0; e < k; e++) {
            struct client *c = events[e].data.ptr;
            ssize_t got = recv(c->fd, buf, 1 << 20, 0);
            /* Taken before feed, so parsing and hashing these bytes do not count in this client's
               times. */
            double t = now();
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            /* An end of stream (0) counts as a failure like an error, since a whole answer would
               already have taken the client out of the epoll. */
            int r = got > 0 ? feed(c, buf, (size_t)got) : -1;
            if (got > 0 && c->first < 0)
                c->first = t;
            if (r == 0)
                continue;
            if (r > 0)
                c->whole = t;
            else
                c->status = -1;
            epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
            open--;
        }
    }
    /* At the deadline a client may have its status from the head but no whole body; it becomes 0.
       Failures keep their -1. */
    for (size_t i = 0; i < w->count; i++)
        if (w->clients[i]->whole < 0 && w->clients[i]->status > 0)
            w->clients[i]->status = 0;
    free(buf);
    close(ep);
}

static void *work(void *arg)
{
    struct worker *w = arg;
    pin(w->cpu);
    for (;;) {
        /* Everything main wrote before its own wait here, the request or quitting, is visible once
           the barrier opens. */
        pthread_barrier_wait(&start_barrier);
        if (quitting)
            return NULL;
        herd(w);
        pthread_barrier_wait(&end_barrier);
    }
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: llclients HOST PORT COUNT [THREADS]\n");
        return 2;
    }
    const char *host = argv[1];
    int port = atoi(argv[2]);
    size_t count = strtoul(argv[3], NULL, 10);
    size_t threads = argc > 4 ? strtoul(argv[4], NULL, 10) : 4;
    if (threads < 1)
        threads = 1;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    /* Each connection holds a descriptor, so the soft limit is raised as far as the hard one
       allows. */
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, host, &addr.sin_addr);
    struct client *clients = calloc(count, sizeof *clients);
    for (size_t i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        /* The sockets do not block, so all handshakes run side by side; EINPROGRESS is the usual
           answer and the outcome is collected below. */
        if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0 && errno != EINPROGRESS) {
            perror("llclients: connect");
            return 1;
        }
        clients[i].fd = fd;
    }
    /* Every connection established before "connected". */
    for (size_t i = 0; i < count; i++) {
        int ep = epoll_create1(0);
        struct epoll_event ev = {.events = EPOLLOUT}, out;
        epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
        int err = 0;
        socklen_t len = sizeof err;
        /* A socket turns writable when its connect ends either way; SO_ERROR tells success from
           failure. */
        if (epoll_wait(ep, &out, 1, SECONDS * 1000) != 1 ||
            getsockopt(clients[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            fprintf(stderr, "llclients: connection %zu failed: %s\n", i, strerror(err));
            return 1;
        }
        close(ep);
    }

    cpu_set_t mask;
    int cpus[CPU_SETSIZE], ncpus = 0;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &mask))
                cpus[ncpus++] = c;
    struct worker *workers = calloc(threads, sizeof *workers);
    for (size_t t = 0; t < threads; t++) {
        /* Room for the largest share: 10 clients on 4 threads give 3 slots, and the first two
           workers use all of them. */
        workers[t].clients = calloc(count / threads + 1, sizeof(struct client *));
        /* More threads than CPUs wrap round and share them. */
        workers[t].cpu = ncpus ? cpus[t % (size_t)ncpus] : -1;
    }
    for (size_t i = 0; i < count; i++) {
        struct worker *w = &workers[i % threads];
        w->clients[w->count++] = &clients[i];
    }
    /* The workers and main, hence one more than threads. */
    pthread_barrier_init(&start_barrier, NULL, (unsigned)threads + 1);
    pthread_barrier_init(&end_barrier, NULL, (unsigned)threads + 1);
    for (size_t t = 0; t < threads; t++)
        pthread_create(&workers[t].thread, NULL, work, &workers[t]);
    printf("connected\n");
    /* stdout is fully buffered on a pipe, so without the flush a driving program would wait for
       this line. */
    fflush(stdout);

    char path[1024];
    while (fgets(path, sizeof path, stdin)) {
        path[strcspn(path, "\r\n")] = '\0';
        if (!path[0])
            break;
        /* The workers are waiting at the start barrier now, so the shared buffer can be rewritten. */
        request_len = (size_t)snprintf(request, sizeof request,
                                       "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path, host);
        pthread_barrier_wait(&start_barrier);
        pthread_barrier_wait(&end_barrier);
        for (size_t i = 0; i < count; i++) {
            struct client *c = &clients[i];
            printf("{\"status\": %d, \"sent\": %.9f, \"first\": %.9f, \"whole\": %.9f, \"hash\": "
                   "\"%016llx\"}\n",
                   c->status, c->sent, c->first, c->whole, (unsigned long long)c->hash);
        }
        printf("done\n");
        fflush(stdout);
    }
    /* Must be set before the barrier opens, or the workers would start another round and wait at
       end_barrier for good. */
    quitting = 1;
    pthread_barrier_wait(&start_barrier);
    for (size_t t = 0; t < threads; t++)
        pthread_join(workers[t].thread, NULL);
    for (size_t i = 0; i < count; i++)
        close(clients[i].fd);
    return 0;
}
