/*
 * The plain-C boundary between a host process and a module library.
 *
 * Ownership, stated once for every buffer that crosses here:
 *  - Input regions passed to the entry points are borrowed for the length of
 *    the call; the library copies whatever it keeps.
 *  - A non-empty SdkResponseBuffer returned by the library belongs to the host
 *    until it hands it back, once, with the same length, through
 *    qor_module_free_buffer_sdk. (NULL, 0) means "no data".
 *  - A reply buffer returned by the host's call_service belongs to the host;
 *    the library copies it and gives it back through free_response exactly once
 *    when it is non-empty, and never when it is empty.
 *  - The version text is static and is never freed.
 *
 * runtime_handle points to the host's qor::sdk::RuntimeHandle (a C++
 * std::shared_ptr to the shared async runtime). Host and module must therefore
 * be built from the same SDK headers with the same toolchain and standard
 * library; everything else in this header is plain C. On Windows (mingw-w64)
 * they must also share one threads runtime: both use the shared
 * libwinpthread-1.dll, never a static copy each. On macOS the library carries
 * its own libc++ (as the Windows DLL carries libstdc++), so the runtime handle
 * is shared only with a host built with the same toolchain and SDK headers,
 * and C++ type identity does not cross between host and library: a catch by
 * type, dynamic_cast or std::exception_ptr on one side does not know the
 * other side's types.
 */
#ifndef QOR_SDK_ABI_H
#define QOR_SDK_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QOR_MODULE_EXPORT __declspec(dllexport)
#else
#define QOR_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Answers a named service call; returns 0 on success. On return *response and
 * *response_len describe the host's reply buffer (or NULL/0 for none); on a
 * non-zero code the buffer, when present, holds a UTF-8 text saying why. */
typedef int32_t (*QorCallServiceFn)(void* host_context, const uint8_t* service, size_t service_len,
                                    const uint8_t* method, size_t method_len, const uint8_t* request,
                                    size_t request_len, uint8_t** response, size_t* response_len);
/* Releases a buffer that call_service returned, with its length. */
typedef void (*QorFreeResponseFn)(uint8_t* ptr, size_t len);
/* Reserved for the host; must not be null, is never called. */
typedef void (*QorReservedCallbackFn)(void);

typedef struct ServiceVTable {
  uint32_t abi_version; /* 1 or 2, treated alike */
  /* 4 bytes of padding */
  void* host_context;
  QorCallServiceFn call_service;
  QorFreeResponseFn free_response;
  QorReservedCallbackFn reserved_callback;
  const void* runtime_handle; /* const qor::sdk::RuntimeHandle*, or NULL */
} ServiceVTable;

typedef struct SdkResponseBuffer {
  uint8_t* ptr;
  size_t len;
} SdkResponseBuffer;

#if defined(__cplusplus)
static_assert(sizeof(ServiceVTable) == 48, "ServiceVTable must be 48 bytes");
static_assert(offsetof(ServiceVTable, abi_version) == 0, "abi_version at 0");
static_assert(offsetof(ServiceVTable, host_context) == 8, "host_context at 8");
static_assert(offsetof(ServiceVTable, call_service) == 16, "call_service at 16");
static_assert(offsetof(ServiceVTable, free_response) == 24, "free_response at 24");
static_assert(offsetof(ServiceVTable, reserved_callback) == 32, "reserved_callback at 32");
static_assert(offsetof(ServiceVTable, runtime_handle) == 40, "runtime_handle at 40");
static_assert(sizeof(SdkResponseBuffer) == 2 * sizeof(void*), "SdkResponseBuffer is two words");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ServiceVTable) == 48, "ServiceVTable must be 48 bytes");
_Static_assert(offsetof(ServiceVTable, runtime_handle) == 40, "runtime_handle at 40");
#endif

/* The eight entry points a module library exports, each callable from any
 * host thread. "Locked" ones take the module's one lock for the whole call,
 * so they are serialised. Those that block on the shared runtime (on ready,
 * handle, shutdown) must not be called from one of its worker threads: the
 * wait there could never end, so it is refused as a panic. */

/* 0: table stored; 1: null table, bad abi_version, null function, or a table
 * is already stored. No lock; any thread, at any time. */
QOR_MODULE_EXPORT uint8_t qor_module_inject_services_sdk(const ServiceVTable* vtable);
/* Packed module context. 0 success, 1 error, 2 the module panicked (the
 * reason on stderr, "[SDK FFI] ..."). Locked. */
QOR_MODULE_EXPORT int32_t qor_module_init_sdk(const uint8_t* context, size_t len);
/* As init; also waits for the module's start-up. Locked. */
QOR_MODULE_EXPORT int32_t qor_module_on_ready_sdk(const uint8_t* context, size_t len);
/* Framed message + request context in; a packed Response out (a reply or an
 * error response), (NULL, 0) only when not even an error can be encoded.
 * Locked; blocks while the module works on the shared runtime. */
QOR_MODULE_EXPORT SdkResponseBuffer qor_module_handle_sdk(const uint8_t* input, size_t len);
/* The module's metadata as compact JSON; (NULL, 0) on failure. Locked. */
QOR_MODULE_EXPORT SdkResponseBuffer qor_module_metadata_sdk(void);
/* 0, 1 or 2 as for init. Locked; waits for the module's tasks. */
QOR_MODULE_EXPORT int32_t qor_module_shutdown_sdk(void);
/* Releases a buffer this library returned, once, with its length; NULL or 0
 * does nothing. No lock; any thread. */
QOR_MODULE_EXPORT void qor_module_free_buffer_sdk(uint8_t* ptr, size_t len);
/* The static text "2.0.6"; never freed. No lock; any thread. */
QOR_MODULE_EXPORT const char* qor_module_sdk_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QOR_SDK_ABI_H */
