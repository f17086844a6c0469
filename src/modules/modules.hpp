// The table of check modules: one row each, read by the registry, the
// documentation's contents page, the template and the tests.
#pragma once

#include "engine/check.hpp"
#include "config/schema.hpp"

// ROW(name, doc_rank, toc_place, template_rank), in the order a pass runs the
// modules. doc_rank orders the documentation pages (cert before cpu there);
// toc_place is line * 10 + place on that line of the contents page, 0 for a
// module with a page that the contents do not list; template_rank orders the
// sample checks of the template. A new module adds its row here, its unit
// under modules/ and its sample checks in the template.
#define HVK_MODULES(ROW)            \
    ROW(boottime, 1, 11, 4)         \
    ROW(certificate, 2, 33, 12)     \
    ROW(cpu, 4, 13, 2)              \
    ROW(cert, 3, 0, 13)             \
    ROW(disk, 5, 22, 6)             \
    ROW(folder, 6, 23, 11)          \
    ROW(load, 7, 12, 1)             \
    ROW(memory, 8, 14, 3)           \
    ROW(mount, 9, 21, 8)            \
    ROW(mysql, 10, 41, 17)          \
    ROW(mysqldata, 11, 42, 18)      \
    ROW(ping, 12, 15, 10)           \
    ROW(process, 13, 31, 9)         \
    ROW(send, 14, 51, 15)           \
    ROW(sendfile, 15, 52, 16)       \
    ROW(socket, 16, 34, 14)         \
    ROW(swap, 17, 16, 5)            \
    ROW(url, 18, 32, 7)

#define HVK_DECLARE_MODULE(name, doc_rank, toc_place, template_rank) \
    namespace hvk::modules::name {                                   \
    extern const schema::Table KEYS;                                 \
    Check& check(Check& c);                                          \
    void doc();                                                      \
    }

HVK_MODULES(HVK_DECLARE_MODULE)

#undef HVK_DECLARE_MODULE
