/* Preloaded into the programs a test starts. Tests never leave loopback, so a name that must not
 * resolve comes from the reserved domain "invalid" and is answered as not found here at once, as a
 * resolver should, rather than asked of the machine's name server. Every other lookup goes to the
 * C library unchanged. */

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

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

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    /* libcurl's resolver threads and Qt's lookup threads come here at once: the first of them
     * may each look the next definition up, and all find the same one. */
    static _Atomic(GetAddrInfo) next;
    if (node && underInvalid(node))
        return EAI_NONAME;
    GetAddrInfo real = atomic_load_explicit(&next, memory_order_acquire);
    if (!real) {
        real = (GetAddrInfo)dlsym(RTLD_NEXT, "getaddrinfo");
        if (!real) {
            errno = ENOSYS;
            return EAI_SYSTEM;
        }
        atomic_store_explicit(&next, real, memory_order_release);
    }
    return real(node, service, hints, res);
}
