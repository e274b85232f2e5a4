#ifndef KYTESXI_AESCIPHER_H
#define KYTESXI_AESCIPHER_H

#include <atomic>

// Scope of one credential cipher operation (encrypt, decrypt, key generation), on the caller's
// thread. It holds nothing: the operations keep their key and text buffers themselves. Each
// operation makes one and frees it before returning, and the counts let a test see that none
// is left behind on any path.
class CAescipher
{
public:
    CAescipher() { ++s_made; ++s_live; }
    virtual ~CAescipher() { --s_live; }

    // Instances made since the process started, and instances not yet freed.
    static int madeCount() { return s_made.load(); }
    static int liveCount() { return s_live.load(); }

private:
    CAescipher(const CAescipher&) = delete;
    CAescipher& operator=(const CAescipher&) = delete;

    static inline std::atomic<int> s_made{0};
    static inline std::atomic<int> s_live{0};
};

#endif
