/*
 * Builds the table of check modules from the HVK_MODULES list and derives two lookups: name to
 * check operation in run order, and name to documentation page in doc_rank order. Lookups scan
 * these const vectors by name and return pointers into them, which stay valid because the vectors
 * never change after static initialisation.
 */
#include "engine/map.hpp"

#include <algorithm>

#include "modules/modules.hpp"

namespace hvk {

#define HVK_MODULE_ROW(name, doc_rank, toc_place, template_rank) \
    {#name, &modules::name::check, &modules::name::KEYS, &modules::name::doc, doc_rank, toc_place, template_rank},
const std::vector<Module> MODULES = {HVK_MODULES(HVK_MODULE_ROW)};
#undef HVK_MODULE_ROW

std::vector<const Module*> modules_by(int Module::*rank) {
    std::vector<const Module*> ranked;
    for (const Module& m : MODULES)
        if (m.*rank > 0) ranked.push_back(&m);
    // stable_sort keeps run order among equal ranks: ranks 2, 1, 2 give the second module, then
    // the first, then the third.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [rank](const Module* a, const Module* b) { return a->*rank < b->*rank; });
    return ranked;
}

const std::vector<std::pair<std::string, ModuleEntry>> GLOBAL_MODULE_MAP = [] {
    std::vector<std::pair<std::string, ModuleEntry>> map;
    for (const Module& m : MODULES) map.push_back({m.name, {m.check, m.keys}});
    return map;
}();

const std::vector<std::pair<std::string, DocEntry>> GLOBAL_MODULE_MAP_DOC = [] {
    std::vector<std::pair<std::string, DocEntry>> map;
    for (const Module* m : modules_by(&Module::doc_rank)) map.push_back({m->name, {m->doc}});
    return map;
}();

// The first name that matches wins; an unknown name gives nullptr.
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
