// mount: a path must be a mount point of the host; --available lists the table.
#include "core/error.hpp"
#include "core/globals.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/mounts.hpp"
#include "core/value.hpp"

namespace hvk::modules::mount {

// The keys of a mount check.
const schema::Table KEYS{"mount", {
    {"path", schema::Kind::text, nullptr, schema::MANDATORY},
}};

static void list_mounts(const std::vector<platform::MountEntry>& table) {
    const std::string rule(25, '-');
    out(rule);
    out("Available mountpoints :");
    out(rule);
    // The layout of mount(8), which operators read at a glance.
    for (const auto& m : table) out(m.device + " on " + m.mountpoint + " type " + m.fstype + " (" + m.options + ")");
    out(rule);
}

/// The check against a given mounts file; check() reads the host's table.
Check& check_table(Check& c, const std::string& mounts_file) {
    auto table = platform::read_mounts(mounts_file);
    if (arg_flag("available")) {
        list_mounts(table);
        return c;
    }
    json path = schema::required(KEYS, c.conf, "path");
    c.add_item(CheckItem("mount", path, "", "", false));
    const std::string where = to_text(path);
    // Exact text: "/data/" is not the mount point "/data". A path that is no
    // text (a number) never equals a mount point.
    for (const auto& m : table) {
        if (path.is_string() && m.mountpoint == where) {
            c.add_message("mount " + where + " found");
            return c;
        }
    }
    c.severity = SEVERITY_CRITICAL;
    c.add_message("mount " + where + " not found");
    return c;
}

Check& check(Check& c) { return check_table(c, "/proc/self/mounts"); }

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module mount : a mount point that must exist
# ------------------------------------------------------------------
# conf.yml
mount:
  mnt_root:
    path: /                       # mount point, compared as exact text (mandatory) ; /data/ is not /data
  mnt_data:
    path: /data

# hvk mount --available lists the mount table (device, mount point, type, options)

# output
key                  mygroup.dev.vm1.mount.mnt_data
module               mount
check                mnt_data
message              mount /data found
mount                /data)HVK");
}

}  // namespace hvk::modules::mount
