/* The delivery benchmark's yardstick: the least a server can do to send one
 * file over keep-alive HTTP/1.1. Every request on a connection gets the same
 * file with a Content-Length, the head sent with MSG_MORE and the body with
 * sendfile, so the head rides in the body's first segment. No framing, no
 * parsing beyond the request line (the request ends at its blank line), one
 * blocking thread per connection.
 *
 *   limit PORT FILE
 *
 * Listens on 127.0.0.1 only; runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int file_fd;
static off_t file_size;
static char head[128];
static size_t head_len;

static int send_head(int fd)
{
    size_t done = 0;
    while (done < head_len) {
        ssize_t n = send(fd, head + done, head_len - done, MSG_MORE | MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int send_body(int fd)
{
    off_t offset = 0;
    while (offset < file_size) {
        ssize_t n = sendfile(fd, file_fd, &offset, (size_t)(file_size - offset));
        if (n <= 0)
            return -1;
    }
    return 0;
}

static void *serve(void *arg)
{
    int fd = (int)(long)arg;
    char buf[8192];
    size_t have = 0;
    for (;;) {
        char *end = memmem(buf, have, "\r\n\r\n", 4);
        if (end == NULL) {
            if (have == sizeof buf)
                break;
            ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
            if (n <= 0)
                break;
            have += (size_t)n;
            continue;
        }
        if (have < 4 || memcmp(buf, "GET ", 4) != 0)
            break;
        if (send_head(fd) != 0 || send_body(fd) != 0)
            break;
        size_t used = (size_t)(end + 4 - buf);
        memmove(buf, buf + used, have - used);
        have -= used;
    }
    close(fd);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: limit PORT FILE\n");
        return 2;
    }
    file_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (file_fd < 0 || fstat(file_fd, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    file_size = st.st_size;
    head_len = (size_t)snprintf(head, sizeof head,
                                "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\n\r\n",
                                (long long)file_size);
    signal(SIGPIPE, SIG_IGN);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 4096) != 0) {
        perror("listen");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    for (;;) {
        int fd = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                perror("accept");
            continue;
        }
        /* As the servers under test do. */
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t t;
        if (pthread_create(&t, &attr, serve, (void *)(long)fd) != 0)
            close(fd);
    }
}
