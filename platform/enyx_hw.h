/* The hardware access C API that the library's register access and DMA
 * channel call. This is our own declaration of the calls the library makes,
 * implemented by the card simulator (libenyx_hw_sim). Contract relied on by
 * the caller:
 *   - enumerations return a count (or -1 on error) and fill at most
 *     `capacity` descriptors; the caller accepts only exactly 1;
 *   - creations return NULL on failure;
 *   - set/read/write/get_mtu/send return 0 on success;
 *   - every failure leaves a reason in errno;
 *   - accelerators are numbered from 0, so their count names them all; an
 *     enumeration that finds none at the filter's index leaves ENODEV;
 *   - the unlock of a lock the caller took fails with EPERM when another
 *     holder has taken the lock over meanwhile;
 *   - a poll never waits: it calls the handler synchronously, for each
 *     message handed over, before it returns. */
#ifndef VEXO_PLATFORM_ENYX_HW_H
#define VEXO_PLATFORM_ENYX_HW_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct enyx_hw_filter enyx_hw_filter;
typedef struct enyx_hw_accelerator_descriptor enyx_hw_accelerator_descriptor;
typedef struct enyx_hw_accelerator enyx_hw_accelerator;
typedef struct enyx_hw_mmio_descriptor enyx_hw_mmio_descriptor;
typedef struct enyx_hw_mmio enyx_hw_mmio;
typedef struct enyx_hw_core_tree enyx_hw_core_tree;
typedef struct enyx_hw_core enyx_hw_core;
typedef struct enyx_hw_a2c_stream_descriptor enyx_hw_a2c_stream_descriptor;
typedef struct enyx_hw_a2c_stream enyx_hw_a2c_stream;
typedef struct enyx_hw_c2a_stream_descriptor enyx_hw_c2a_stream_descriptor;
typedef struct enyx_hw_c2a_stream enyx_hw_c2a_stream;

/* One register access: byte offset from the core's base, bit offset and width. */
typedef struct enyx_hw_register_description {
    uint64_t byte_offset;
    uint8_t bit_offset;
    uint8_t bit_width;
} enyx_hw_register_description;

/* Called for each message a poll hands over; `data` is valid only during the call. */
typedef void (*enyx_hw_a2c_handler)(const uint8_t* data, uint32_t size, void* opaque);

/* Filters select accelerators and MMIO spaces by index, streams by name. */
enyx_hw_filter* enyx_hw_filter_create(void);
void enyx_hw_filter_destroy(enyx_hw_filter* filter);
int enyx_hw_filter_set_index(enyx_hw_filter* filter, uint64_t index);
int enyx_hw_filter_set_name(enyx_hw_filter* filter, const char* name);

ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter,
                                       enyx_hw_accelerator_descriptor** descriptors, size_t capacity);
void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors, size_t count);
enyx_hw_accelerator* enyx_hw_accelerator_get(const enyx_hw_accelerator_descriptor* descriptor);

/* The simulator's own call: one line saying how the accelerator's card is
 * hosted. 1 when it is a private card of this process standing in for a
 * shared one, 0 when it is served, -1 on error. Declared weak: a build
 * against the hardware's own library, which has no such call, links
 * without it and the caller finds it null. */
int enyx_hw_sim_describe_accelerator(enyx_hw_accelerator* accelerator, char* text, size_t size)
    __attribute__((weak));

/* The simulator's own call: what the simulated card did for one channel's
 * ring since it was powered up: messages handed to the host, messages lost
 * to a full ring, and quotes due at the paced rate that the card never
 * produced because it fell behind. 0 on success, -1 (errno EINVAL) on a bad
 * argument. Weak, as above. */
int enyx_hw_sim_channel_figures(enyx_hw_accelerator* accelerator, int channel, uint64_t* sent, uint64_t* lost,
                                uint64_t* shortfall) __attribute__((weak));

ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter,
                                            enyx_hw_mmio_descriptor** descriptors, size_t capacity);
void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count);
enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor);
void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio);

enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio);
void enyx_hw_destroy_tree(enyx_hw_core_tree* tree);
enyx_hw_core* enyx_hw_core_tree_get_root(enyx_hw_core_tree* tree);
/* Resets the cores' access state from `core` down; not the card's market-data state. */
int enyx_hw_core_reset(enyx_hw_core* core);
/* Cores under `root` with the given hardware id: count found (0 if none), -1 on error. */
ssize_t enyx_hw_core_enumerate(enyx_hw_core* root, uint16_t hardware_id, enyx_hw_core** cores,
                               size_t capacity);
int enyx_hw_core_lock(enyx_hw_core* core);
int enyx_hw_core_unlock(enyx_hw_core* core);
int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value);
int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value);

ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_a2c_stream_descriptor** descriptors,
                                                  size_t capacity);
void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors, size_t count);
enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor,
                                              const void* config);
void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream);
int enyx_hw_a2c_stream_get_mtu(enyx_hw_a2c_stream* stream, uint32_t* mtu);
/* Hands over at most the configured number of messages; returns how many. */
int enyx_hw_a2c_stream_poll_once(enyx_hw_a2c_stream* stream, enyx_hw_a2c_handler handler, void* opaque);

ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator,
                                                  const enyx_hw_filter* filter,
                                                  enyx_hw_c2a_stream_descriptor** descriptors,
                                                  size_t capacity);
void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors, size_t count);
enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor,
                                              const void* config);
void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream);
int enyx_hw_c2a_stream_get_mtu(enyx_hw_c2a_stream* stream, uint32_t* mtu);
int enyx_hw_c2a_stream_send(enyx_hw_c2a_stream* stream, const void* data, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
