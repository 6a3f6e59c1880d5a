// Attributes for clang's thread-safety analysis (-Wthread-safety): which
// mutex guards a field, which locks a function needs or takes. Under clang a
// field read without its mutex, or a call without the lock it requires, fails
// the build; other compilers see empty macros.
#pragma once

#if defined(__clang__)
#define NORVALE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORVALE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (Mutex, SharedMutex).
#define CAPABILITY(x) NORVALE_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its own lifetime (MutexLock).
#define SCOPED_CAPABILITY NORVALE_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with `x` held.
#define GUARDED_BY(x) NORVALE_THREAD_ANNOTATION(guarded_by(x))
// What the pointer field points to is read and written only with `x` held.
#define PT_GUARDED_BY(x) NORVALE_THREAD_ANNOTATION(pt_guarded_by(x))

// Callers must hold the locks, exclusively or at least shared.
#define REQUIRES(...) NORVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NORVALE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes or gives up the locks (no argument: the object itself).
#define ACQUIRE(...) NORVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NORVALE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NORVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NORVALE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
