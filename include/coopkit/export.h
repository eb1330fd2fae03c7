// Symbol export macros. The library is built with hidden visibility, so only
// what is marked here reaches the dynamic symbol table.
#ifndef COOPKIT_EXPORT_H_
#define COOPKIT_EXPORT_H_

#if defined(__GNUC__)
#define COOPKIT_VISIBLE __attribute__((visibility("default")))
#else
#define COOPKIT_VISIBLE
#endif

// A function exported under its plain, undecorated name (callers may bind by name).
#define COOPKIT_PLAIN extern "C" COOPKIT_VISIBLE

// A function or class exported under its C++ (decorated) name.
#define COOPKIT_CXX COOPKIT_VISIBLE

#endif  // COOPKIT_EXPORT_H_
