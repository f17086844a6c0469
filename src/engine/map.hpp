// The module registry: the one place that names the eighteen check modules.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hvk {

class Check;
namespace schema {
struct Table;
}

/// A module's check operation: fills the check it is given and returns it.
using CheckFn = Check& (*)(Check&);
/// A module's documentation page operation.
using DocFn = void (*)();

struct ModuleEntry {
    CheckFn check;
    const schema::Table* keys;  // the module's own keys, declared at the head of its unit
};

struct DocEntry {
    DocFn doc;
};

/// One row of the table of modules (modules/modules.hpp).
struct Module {
    const char* name;
    CheckFn check;
    const schema::Table* keys;
    DocFn doc;
    int doc_rank;       // place among the documentation pages
    int toc_place;      // line * 10 + place on the contents page; 0: not listed
    int template_rank;  // place of its sample checks in the template
};

/// Every module, in the order a pass runs them.
extern const std::vector<Module> MODULES;
/// The modules ordered by one of the ranks above, leaving out those ranked 0.
std::vector<const Module*> modules_by(int Module::*rank);

/// Module name to check operation, in the order a pass runs the modules.
extern const std::vector<std::pair<std::string, ModuleEntry>> GLOBAL_MODULE_MAP;
/// Module name to documentation page; cert stands before cpu here.
extern const std::vector<std::pair<std::string, DocEntry>> GLOBAL_MODULE_MAP_DOC;

const ModuleEntry* find_module(const std::string& name);
const DocEntry* find_module_doc(const std::string& name);
bool is_known_module(const std::string& name);

}  // namespace hvk
