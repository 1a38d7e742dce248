// Thread names, so `top -H`, `ps -L` and gdb tell the node's tasks apart.
#pragma once

#include <pthread.h>

namespace tavix {

// At most 15 characters; a longer name is refused and the thread keeps its old one.
inline void name_this_thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace tavix
