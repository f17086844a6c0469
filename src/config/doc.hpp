// Built-in documentation: the configuration template and the pages.
#pragma once

#include <string>

namespace hvk {

/// The configuration template (--template and --doc template).
void display_template();
/// Prints the page called name; an unknown name prints "No DOC for " and the table of contents.
void display_doc(const std::string& name);
void display_toc();
void display_global();
void display_module();
void display_timerange();
void display_metrology();
void display_pager();

}  // namespace hvk
