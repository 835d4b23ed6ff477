/* The backup origin (orvaneBackup): a fill whose origin failed before its
 * first body byte is tried once there, and its folder (one rendition, whose
 * names and sequence numbers come from one packager) stays there for
 * orvaneFailback seconds. The folders on the backup are a small table in
 * memory shared by the server's processes, so every child sends a
 * rendition to the same origin. */
#include "orvane_fill.h"

#include <string.h>
#include <sys/mman.h>

/* One folder on the backup: its name's hash, and until when (microseconds;
 * 0 the slot is free). */
struct OrvaneBackupSlot {
    apr_uint64_t folder;
    apr_int64_t until;
};
/* More renditions failing at once than this share slots: the oldest goes. */
constexpr int ORVANE_BACKUP_SLOTS = 256;
static OrvaneBackupSlot *orvane_backup_slots;

void orvane_backup_setup(void)
{
    /* Made in the parent before the children fork, once: a re-read of the
     * configuration keeps the table. */
    if (orvane_backup_slots != nullptr || Orvane.backup_host == nullptr)
        return;
    void *memory = mmap(nullptr, sizeof(OrvaneBackupSlot) * ORVANE_BACKUP_SLOTS,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED)
        orvane_backup_slots = static_cast<OrvaneBackupSlot *>(memory);
}

/* The folder's hash: FNV-1a over the target up to its last slash. */
static apr_uint64_t orvane_backup_folder(const char *target)
{
    const char *slash = strrchr(target, '/');
    const size_t n = slash != nullptr ? static_cast<size_t>(slash - target) : 0;
    apr_uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < n; i++)
        hash = (hash ^ static_cast<unsigned char>(target[i])) * 1099511628211ULL;
    return hash | 1; /* never 0, which no slot then holds by chance */
}

int orvane_backup_holds(const char *target)
{
    if (orvane_backup_slots == nullptr || Orvane.backup_host == nullptr)
        return 0;
    const apr_uint64_t folder = orvane_backup_folder(target);
    const apr_int64_t now = apr_time_now();
    for (int i = 0; i < ORVANE_BACKUP_SLOTS; i++) {
        OrvaneBackupSlot *slot = &orvane_backup_slots[i];
        if (__atomic_load_n(&slot->folder, __ATOMIC_ACQUIRE) == folder &&
            __atomic_load_n(&slot->until, __ATOMIC_ACQUIRE) > now)
            return 1;
    }
    return 0;
}

void orvane_backup_mark(const char *target)
{
    if (orvane_backup_slots == nullptr || Orvane.failback <= 0)
        return;
    const apr_uint64_t folder = orvane_backup_folder(target);
    const apr_int64_t now = apr_time_now();
    const apr_int64_t until = now + apr_time_from_sec(static_cast<apr_int64_t>(Orvane.failback));
    /* The folder's own slot, else a free or expired one, else the oldest.
     * Two processes marking at once may both take a slot: the folder is then
     * on the backup twice, which reads the same. */
    OrvaneBackupSlot *chosen = nullptr, *spare = nullptr, *oldest = &orvane_backup_slots[0];
    for (int i = 0; i < ORVANE_BACKUP_SLOTS; i++) {
        OrvaneBackupSlot *slot = &orvane_backup_slots[i];
        const apr_int64_t ends = __atomic_load_n(&slot->until, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&slot->folder, __ATOMIC_ACQUIRE) == folder) {
            chosen = slot;
            break;
        }
        if (spare == nullptr && ends <= now)
            spare = slot;
        if (ends < __atomic_load_n(&oldest->until, __ATOMIC_ACQUIRE))
            oldest = slot;
    }
    if (chosen == nullptr)
        chosen = spare != nullptr ? spare : oldest;
    __atomic_store_n(&chosen->until, static_cast<apr_int64_t>(0), __ATOMIC_RELEASE);
    __atomic_store_n(&chosen->folder, folder, __ATOMIC_RELEASE);
    __atomic_store_n(&chosen->until, until, __ATOMIC_RELEASE);
}

int orvane_backup_wanted(const FetchContext *ctx, OrvaneOriginEnd end)
{
    if (Orvane.backup_host == nullptr || ctx->backup || ctx->in_body)
        return 0;
    switch (end) {
    case ORVANE_ORIGIN_REFUSED:
    case ORVANE_ORIGIN_UNREACHABLE:
        return 1;
    case ORVANE_ORIGIN_TIMED_OUT:
        /* A blocking request the origin held for orvaneHold is no failure
         * of the origin. */
        return ctx->waited_by == nullptr || strcmp(ctx->waited_by, "orvaneHold") != 0;
    case ORVANE_ORIGIN_STATUS:
        return ctx->status >= 500;
    default:
        return 0;
    }
}
