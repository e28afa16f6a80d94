// Starting the threads that nobody joins: the workers and the one that waits for a stop.
#include "platform/thread_start.hpp"

#include <pthread.h>

int start_detached_thread(void* (*body)(void*), void* argument, size_t stack_size) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return -1;
    pthread_t thread;
    int result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (result == 0 && stack_size != 0)
        result = pthread_attr_setstacksize(&attributes, stack_size);
    if (result == 0)
        result = pthread_create(&thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}
