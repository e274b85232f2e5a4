/* Preloaded into the programs a test starts. Tests never leave loopback, so a name that must not
 * resolve comes from the reserved domain "invalid" and is answered as not found here at once, as a
 * resolver should, rather than asked of the machine's name server. Every other lookup goes to the
 * C library unchanged. Set by the test's environment:
 * - KYTESXI_FAKERESOLVER_HOSTS="name=127.0.0.2;other=127.0.0.3": these names (any case) answer
 *   with that loopback address (an address outside 127.0.0.0/8 is ignored), whatever their domain.
 * - A name under "invalid" whose first label is "slow" ("slow.invalid", "slow.vcenter.invalid")
 *   is a resolver that does not answer: it is answered as not found only after
 *   KYTESXI_FAKERESOLVER_SLOW_MS milliseconds (30000 when unset).
 * - KYTESXI_FAKERESOLVER_NOTE names a file to which each look-up of a slow name appends the name
 *   and a line break as it begins, so that a test can wait for the look-up to be under way. */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*GetAddrInfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* "invalid" itself or any name under it, in any case, with or without the root's dot. */
static int underInvalid(const char* name)
{
    static const char kDomain[] = "invalid";
    const size_t domainLength = sizeof(kDomain) - 1;
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length < domainLength)
        return 0;
    const char* label = name + length - domainLength;
    if (label != name && label[-1] != '.')
        return 0;
    for (size_t i = 0; i < domainLength; ++i) {
        if (lowerAscii(label[i]) != kDomain[i])
            return 0;
    }
    return 1;
}

/* Whether the first label of the name is "slow", in any case. */
static int slowName(const char* name)
{
    static const char kLabel[] = "slow";
    for (size_t i = 0; i < sizeof(kLabel) - 1; ++i) {
        if (lowerAscii(name[i]) != kLabel[i])
            return 0;
    }
    return name[sizeof(kLabel) - 1] == '.' || name[sizeof(kLabel) - 1] == '\0';
}

static void noteSlowLookup(const char* name)
{
    const char* path = getenv("KYTESXI_FAKERESOLVER_NOTE");
    if (!path || !*path)
        return;
    FILE* note = fopen(path, "a");
    if (!note)
        return;
    fprintf(note, "%s\n", name);
    fclose(note);
}

static void sleepMs(long ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* The loopback address the hosts setting gives the name, copied into `address`; 0 when none. */
static int mappedAddress(const char* node, char* address, size_t size)
{
    const char* hosts = getenv("KYTESXI_FAKERESOLVER_HOSTS");
    if (!hosts)
        return 0;
    const size_t nodeLength = strlen(node);
    for (const char* entry = hosts; *entry;) {
        const char* end = strchr(entry, ';');
        const size_t length = end ? (size_t)(end - entry) : strlen(entry);
        const char* equals = memchr(entry, '=', length);
        if (equals && (size_t)(equals - entry) == nodeLength) {
            int same = 1;
            for (size_t i = 0; i < nodeLength && same; ++i)
                same = lowerAscii(entry[i]) == lowerAscii(node[i]);
            const size_t valueLength = length - (size_t)(equals + 1 - entry);
            if (same && valueLength < size && valueLength > 4 && strncmp(equals + 1, "127.", 4) == 0) {
                memcpy(address, equals + 1, valueLength);
                address[valueLength] = '\0';
                return 1;
            }
        }
        if (!end)
            break;
        entry = end + 1;
    }
    return 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    /* libcurl's resolver threads and Qt's lookup threads come here at once: the first of them
     * may each look the next definition up, and all find the same one. */
    static _Atomic(GetAddrInfo) next;
    char address[64];
    const int mapped = node && mappedAddress(node, address, sizeof(address));
    if (!mapped && node && underInvalid(node)) {
        if (slowName(node)) {
            const char* setting = getenv("KYTESXI_FAKERESOLVER_SLOW_MS");
            const long ms = setting && *setting ? strtol(setting, NULL, 10) : 30000;
            noteSlowLookup(node);
            sleepMs(ms > 0 ? ms : 0);
        }
        return EAI_NONAME;
    }
    GetAddrInfo real = atomic_load_explicit(&next, memory_order_acquire);
    if (!real) {
        real = (GetAddrInfo)dlsym(RTLD_NEXT, "getaddrinfo");
        if (!real) {
            errno = ENOSYS;
            return EAI_SYSTEM;
        }
        atomic_store_explicit(&next, real, memory_order_release);
    }
    if (mapped) {
        /* The C library builds the answer from the number, so that freeaddrinfo takes it back. */
        struct addrinfo numeric = {0};
        if (hints)
            numeric = *hints;
        numeric.ai_flags |= AI_NUMERICHOST;
        numeric.ai_family = AF_INET;
        return real(address, service, &numeric, res);
    }
    return real(node, service, hints, res);
}
