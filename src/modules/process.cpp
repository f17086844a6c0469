// process: a process with a given name (and argument) must be running; its
// memory and CPU time are reported. --available lists the process table.
#include "core/error.hpp"
#include "core/globals.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/procs.hpp"
#include "core/value.hpp"

namespace hvk::modules::process {

// The keys of a process check.
const schema::Table KEYS{"process", {
    {"psname", schema::Kind::text, nullptr, schema::MANDATORY},
    {"search_arg", schema::Kind::text, nullptr},
}};

static void list_processes(const platform::ProcTable& table) {
    const std::string rule(25, '-');
    out(rule);
    out("Process available :");
    out(rule);
    for (int pid : table.pids()) {
        auto name = table.name(pid);
        if (!name) continue;
        out(*name);
        auto args = table.cmdline(pid);
        if (args) out(platform::cmdline_repr(*args));
    }
    out(rule);
}

static bool has_argument(const platform::ProcTable& table, int pid, const std::string& wanted) {
    // A command line that cannot be read counts as an empty one.
    auto args = table.cmdline(pid);
    if (!args) return false;
    for (const auto& a : *args)
        if (a == wanted) return true;
    return false;
}

/// The check against a given proc tree; check() reads /proc.
Check& check_at(Check& c, const std::string& proc_root) {
    if (arg_flag("available")) {
        list_processes(platform::ProcTable(proc_root));
        return c;
    }
    const json psname = schema::required(KEYS, c.conf, "psname");
    const json search_arg = schema::value(KEYS, c.conf, "search_arg");
    c.add_item(CheckItem("process_name", psname, "", "", false));
    std::string args_text = "(";
    args_text.append(to_text(psname)).append(", ").append(to_text(search_arg)).append(")");

    // Names and arguments are texts: a number in the configuration never matches.
    const bool by_arg = !search_arg.is_null() && !(search_arg.is_string() && search_arg.get<std::string>().empty());
    if (psname.is_string() && (!by_arg || search_arg.is_string())) {
        const std::string& wanted = psname.get_ref<const std::string&>();
        const platform::ProcTable table(proc_root);
        for (int pid : table.pids()) {
            if (!table.may_be_named(pid, wanted)) continue;
            auto name = table.name(pid, &wanted);
            if (!name || *name != wanted) continue;
            if (by_arg && !has_argument(table, pid, search_arg.get<std::string>())) continue;
            // A process that ends between its name and its figures is passed over.
            auto rss = table.rss(pid);
            auto cpu = table.user_cpu(pid);
            if (!rss || !cpu) continue;
            CheckItem memory("process_memory", *rss, "rss", "bytes");
            std::string human = memory.human();
            c.add_item(std::move(memory));
            c.add_item(CheckItem("process_cpu", *cpu, "cpu time, user", "seconds"));
            c.add_message("process " + c.check + " found " + args_text + " - memory rss " + human + " - cpu " +
                          format_float(*cpu) + " sec.");
            return c;
        }
    }
    c.severity = SEVERITY_CRITICAL;
    c.add_message("process " + c.check + " missing " + args_text);
    return c;
}

Check& check(Check& c) { return check_at(c, "/proc"); }

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module process : a running process
# ------------------------------------------------------------------
# conf.yml
process:
  ssh:
    psname: sshd                  # process name, whole and case-sensitive (mandatory)
  cron:
    psname: cron
    search_arg: -f                # one argument of its command line must equal this

# hvk process --available lists every process name and command line

# output
key                  mygroup.dev.vm1.process.ssh
module               process
check                ssh
message              process ssh found (sshd, None) - memory rss 4.7 MB - cpu 10.22 sec.
process_name         sshd
process_memory       4714496 bytes  [4.7 MB] - rss
process_cpu          10.22 seconds  [0:00:10] - cpu time, user)HVK");
}

}  // namespace hvk::modules::process
