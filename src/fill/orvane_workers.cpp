/* The fill threads of a process: a pool of threads kept between fills, the
 * queue of fills waiting for one, and their end with the child. */
#include "orvane_fill.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

/* Fill threads of this process, kept between fills: a miss then starts its
 * fetch at once, on a warm stack and buffer, instead of creating a thread.
 * A thread that waited this long for a fill goes. They take no signals (the
 * server's are for its own threads), and the child joins every one before it
 * exits, since the module's code goes with the process's last pool. */
static constexpr int ORVANE_WORKER_IDLE_SECONDS = 30;
static constexpr size_t ORVANE_WORKER_STACK = 2 * 1024 * 1024;
struct OrvaneWorker {
    pthread_t thread;
    int gone; /* it left its loop: join it */
    OrvaneWorker *next;
};
struct OrvaneWorkers {
    pthread_mutex_t lock;
    pthread_cond_t work; /* a fill was queued, or the child stops */
    pthread_cond_t done; /* a fill thread let go of a record */
    OrvaneFill *first, *last;
    int queued;   /* fills waiting for a thread */
    int idle;     /* threads waiting for a fill */
    int stopping; /* the child exits */
    OrvaneWorker *all;
};
static OrvaneWorkers orvane_workers = {PTHREAD_MUTEX_INITIALIZER,
                                       PTHREAD_COND_INITIALIZER,
                                       PTHREAD_COND_INITIALIZER,
                                       nullptr,
                                       nullptr,
                                       0,
                                       0,
                                       0,
                                       nullptr};

static void *orvane_worker_run(void *data)
{
    OrvaneWorker *self = static_cast<OrvaneWorker *>(data);
    apr_pool_t *pool = nullptr;
    char *buf = static_cast<char *>(malloc(ORVANE_BUFFER_SIZE));
    if (buf == nullptr || apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr) != APR_SUCCESS)
        pool = nullptr;
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        int timed_out = 0;
        while (w->first == nullptr && !timed_out && !w->stopping) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += ORVANE_WORKER_IDLE_SECONDS;
            w->idle++;
            timed_out = pthread_cond_timedwait(&w->work, &w->lock, &until) != 0;
            w->idle--;
        }
        if (w->first == nullptr)
            break;
        OrvaneFill *fill = w->first;
        w->first = fill->next;
        if (w->first == nullptr)
            w->last = nullptr;
        w->queued--;
        pthread_mutex_unlock(&w->lock);
        if (pool != nullptr) {
            fill->pool = pool;
            fill->buf = buf;
            if (fill->run != nullptr)
                fill->run(fill);
            else
                orvane_fill_run(fill);
            apr_pool_clear(pool);
        } else {
            /* The caller fills on its own thread; its client stops waiting. */
            fill->untaken = 1;
            fill->result = HTTP_NOT_FOUND;
            __atomic_store_n(&fill->outcome, ORVANE_FILL_FAILED, __ATOMIC_RELEASE);
            if (fill->told != nullptr && fill->file != nullptr)
                orvane_fill_end(fill->file); /* no caller: it ends failed here */
        }
        if (fill->told != nullptr) {
            /* Nobody waits for a fill of no client's: its record goes. */
            fill->told(fill->data, fill->result);
            apr_pool_destroy(fill->own);
            pthread_mutex_lock(&w->lock);
        } else {
            pthread_mutex_lock(&w->lock);
            fill->done = 1;
            pthread_cond_broadcast(&w->done);
        }
        if (pool == nullptr)
            break;
    }
    self->gone = 1;
    pthread_mutex_unlock(&w->lock);
    if (pool != nullptr)
        apr_pool_destroy(pool);
    free(buf);
    return nullptr;
}

/* Joins the threads that left their loop; with the lock held. */
static void orvane_workers_reap(OrvaneWorkers *w)
{
    for (OrvaneWorker **at = &w->all; *at != nullptr;) {
        OrvaneWorker *worker = *at;
        if (!worker->gone) {
            at = &worker->next;
            continue;
        }
        pthread_join(worker->thread, nullptr);
        *at = worker->next;
        free(worker);
    }
}

/* Queues the fill for a thread of this process, starting one when none is
 * free for it. 0 when no thread can be had. */
int orvane_worker_start(OrvaneFill *fill)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    orvane_workers_reap(w);
    int ready = !w->stopping && w->idle > w->queued;
    if (!ready && !w->stopping) {
        OrvaneWorker *worker = static_cast<OrvaneWorker *>(calloc(1, sizeof(OrvaneWorker)));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, ORVANE_WORKER_STACK);
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        ready = worker != nullptr &&
                pthread_create(&worker->thread, &attr, orvane_worker_run, worker) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attr);
        if (ready) {
            worker->next = w->all;
            w->all = worker;
        } else {
            free(worker);
        }
    }
    if (ready) {
        fill->next = nullptr;
        if (w->last != nullptr)
            w->last->next = fill;
        else
            w->first = fill;
        w->last = fill;
        w->queued++;
        pthread_cond_signal(&w->work);
    }
    pthread_mutex_unlock(&w->lock);
    return ready;
}

/* At the child's exit: every fill thread leaves once its fill is done. */
static apr_status_t orvane_workers_stop(void *)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    w->stopping = 1;
    pthread_cond_broadcast(&w->work);
    OrvaneWorker *all = w->all;
    w->all = nullptr;
    pthread_mutex_unlock(&w->lock);
    while (all != nullptr) {
        OrvaneWorker *next = all->next;
        pthread_join(all->thread, nullptr);
        free(all);
        all = next;
    }
    return APR_SUCCESS;
}

void orvane_cache_child_init(apr_pool_t *child)
{
    apr_pool_cleanup_register(child, nullptr, orvane_workers_stop, apr_pool_cleanup_null);
}

/* Waits until the fill thread is done with the record. */
void orvane_worker_wait(OrvaneFill *fill)
{
    OrvaneWorkers *w = &orvane_workers;
    pthread_mutex_lock(&w->lock);
    while (!fill->done)
        pthread_cond_wait(&w->done, &w->lock);
    pthread_mutex_unlock(&w->lock);
}
