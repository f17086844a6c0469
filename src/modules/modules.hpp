// Check and documentation operations of every module.
#pragma once

#include "engine/check.hpp"
#include "config/schema.hpp"

#define HVK_DECLARE_MODULE(name)     \
    namespace hvk::modules::name {   \
    extern const schema::Table KEYS; \
    Check& check(Check& c);          \
    void doc();                      \
    }

HVK_DECLARE_MODULE(boottime)
HVK_DECLARE_MODULE(certificate)
HVK_DECLARE_MODULE(cpu)
HVK_DECLARE_MODULE(cert)
HVK_DECLARE_MODULE(disk)
HVK_DECLARE_MODULE(folder)
HVK_DECLARE_MODULE(load)
HVK_DECLARE_MODULE(memory)
HVK_DECLARE_MODULE(mount)
HVK_DECLARE_MODULE(mysql)
HVK_DECLARE_MODULE(mysqldata)
HVK_DECLARE_MODULE(ping)
HVK_DECLARE_MODULE(process)
HVK_DECLARE_MODULE(send)
HVK_DECLARE_MODULE(sendfile)
HVK_DECLARE_MODULE(socket)
HVK_DECLARE_MODULE(swap)
HVK_DECLARE_MODULE(url)

#undef HVK_DECLARE_MODULE
