// For tests that interpose hardware calls (defining them in the test program
// and forwarding to the simulator): which handles are held and released.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <set>

namespace vexotest {

// Handles handed out and not yet released; releasing anything else is a
// double release, counted and not passed on.
struct Held {
    std::set<const void*> live;
    int released = 0;
    int bogus = 0;

    void Take(const void* p) {
        if (p != nullptr) live.insert(p);
    }
    bool Give(const void* p) {
        if (p == nullptr) return false;
        if (live.erase(p) == 0) {
            ++bogus;
            return false;
        }
        ++released;
        return true;
    }
    void Reset() {
        live.clear();
        released = 0;
        bogus = 0;
    }
};

// The simulator's definition of an interposed call.
template <typename Fn>
Fn Next(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) abort();
    return reinterpret_cast<Fn>(sym);
}

}  // namespace vexotest
