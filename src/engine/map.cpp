#include "engine/map.hpp"

#include "modules/modules.hpp"

namespace hvk {

#define HVK_ENTRY(name) {#name, {&modules::name::check, &modules::name::KEYS}}
const std::vector<std::pair<std::string, ModuleEntry>> GLOBAL_MODULE_MAP = {
    HVK_ENTRY(boottime), HVK_ENTRY(certificate), HVK_ENTRY(cpu),      HVK_ENTRY(cert),
    HVK_ENTRY(disk),     HVK_ENTRY(folder),      HVK_ENTRY(load),     HVK_ENTRY(memory),
    HVK_ENTRY(mount),    HVK_ENTRY(mysql),       HVK_ENTRY(mysqldata), HVK_ENTRY(ping),
    HVK_ENTRY(process),  HVK_ENTRY(send),        HVK_ENTRY(sendfile), HVK_ENTRY(socket),
    HVK_ENTRY(swap),     HVK_ENTRY(url),
};
#undef HVK_ENTRY

#define HVK_DOC(name) {#name, {&modules::name::doc}}
const std::vector<std::pair<std::string, DocEntry>> GLOBAL_MODULE_MAP_DOC = {
    HVK_DOC(boottime), HVK_DOC(certificate), HVK_DOC(cert),     HVK_DOC(cpu),
    HVK_DOC(disk),     HVK_DOC(folder),      HVK_DOC(load),     HVK_DOC(memory),
    HVK_DOC(mount),    HVK_DOC(mysql),       HVK_DOC(mysqldata), HVK_DOC(ping),
    HVK_DOC(process),  HVK_DOC(send),        HVK_DOC(sendfile), HVK_DOC(socket),
    HVK_DOC(swap),     HVK_DOC(url),
};
#undef HVK_DOC

const ModuleEntry* find_module(const std::string& name) {
    for (const auto& [n, e] : GLOBAL_MODULE_MAP)
        if (n == name) return &e;
    return nullptr;
}

const DocEntry* find_module_doc(const std::string& name) {
    for (const auto& [n, e] : GLOBAL_MODULE_MAP_DOC)
        if (n == name) return &e;
    return nullptr;
}

bool is_known_module(const std::string& name) { return find_module(name) != nullptr; }

}  // namespace hvk
