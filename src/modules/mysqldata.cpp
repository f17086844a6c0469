// Rows of one configured SQL statement as raw data events of the check.
#include <memory>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "modules/modules.hpp"
#include "platform/fs.hpp"
#include "platform/mysql.hpp"
#include "core/value.hpp"

namespace hvk::modules::mysqldata {

// The keys of a mysqldata check.
// defaults_file: the option file under the home directory when absent.
const schema::Table KEYS{"mysqldata", {
    {"defaults_file", schema::Kind::text, nullptr},
    {"query", schema::Kind::text, ""},
    {"columns", schema::Kind::map, json::object()},
    {"maxlines", schema::Kind::number, 200},
}};

// Marks the check critical and shows the short message. The exception text goes only to the debug
// log.
static void fail(Check& c, const std::string& message, const platform::MysqlError& e) {
    c.severity = SEVERITY_CRITICAL;
    c.add_message(message);
    debug(std::string("Error ") + e.what());
}

// Reads the keys, connects with the option file, runs the query and fetches every row, then turns
// up to maxlines rows into events in c.multievent. Each step needs the one before it. Any failure
// returns at once, so a failed run adds no events and no count item.
Check& check(Check& c) {
    // The key's table default is null, so the fallback given here is what an absent key gets.
    const std::string defaults_file = schema::text(KEYS, c.conf, "defaults_file", home_path("mysql.cnf"));
    const std::string query = schema::text(KEYS, c.conf, "query");
    json columns = schema::value(KEYS, c.conf, "columns");
    // A columns key written with no value means no renaming. Any other value that is not a map
    // throws before a connection is tried.
    if (columns.is_null()) columns = json::object();
    if (!columns.is_object()) throw Error("key columns : " + dump_compact(columns) + " is not a map");
    // With maxlines 0 or below, no row becomes an event, yet the count item is still added with 0.
    const double maxlines = *as_number(schema::number(KEYS, c.conf, "maxlines"));

    std::unique_ptr<platform::MysqlConnection> cx;
    try {
        cx = std::make_unique<platform::MysqlConnection>(defaults_file);
    } catch (const platform::MysqlError& e) {
        // The cause (an unreadable option file, the library's reasons) is in the debug line.
        fail(c, "mysql - can't connect with conf " + defaults_file, e);
        // A refused link is also logged at the normal level, beyond the debug line that fail
        // wrote.
        if (std::string why = platform::link_refusal(defaults_file); !why.empty())
            logit("mysql - option file " + defaults_file + " : " + why);
        return c;
    }
    try {
        cx->execute(query);
    } catch (const platform::MysqlError& e) {
        fail(c, "mysql - couldn't execute query (" + std::string(e.what()) + ")", e);
        return c;
    }
    platform::MysqlResult result;
    try {
        result = cx->fetch_all();
    } catch (const platform::MysqlError& e) {
        fail(c, "mysql - couldn't fetch result (" + std::string(e.what()) + ")", e);
        return c;
    }

    // Field names are worked out once: every row has the same columns.
    std::vector<std::string> fields;
    // Example: columns {status: state} names the status column state in every event. Unlisted
    // columns keep their decoded name. If two columns end up with the same name, the later cell
    // overwrites the earlier one in each event.
    for (const auto& column : result.columns) {
        std::string name = platform::decode_utf8(column);
        json renamed = schema::entry(columns, name);
        fields.push_back(renamed.is_null() ? name : to_text(renamed));
    }

    long long count = 0;
    for (const auto& row : result.rows) {
        // The test comes before an event is built. With maxlines 200 and 350 rows, rows 0 to 199
        // become events, count ends at 200, and the other rows are dropped.
        if (count >= maxlines) break;
        json event = json::object();
        // A SQL NULL cell becomes JSON null. Every other cell is decoded text, so numbers reach
        // the event as text.
        for (size_t i = 0; i < row.size(); ++i)
            event[fields[i]] = row[i] ? json(platform::decode_utf8(*row[i])) : json(nullptr);
        c.multievent.push_back(std::move(event));
        ++count;
    }
    // The count is the number of events built, not the number of rows the query returned.
    c.add_item(CheckItem("mysqldata_count", count));
    c.add_message(c.check + " - " + std::to_string(count) + " lines collected");
    return c;
}

void doc() {
    hvk::out(R"HVK(# ------------------------------------------------------------------
# module mysqldata : rows of an SQL query sent to metrology as raw data events
# ------------------------------------------------------------------
# conf.yml
mysqldata:
  orders:
    defaults_file: /opt/hvk/mysql.cnf   # client option file ; default /opt/hvk/mysql.cnf
    query: select id, status, amount from shop.orders where updated > now() - interval 5 minute
    columns:                      # rename result columns in the events ; others keep their name
      status: state
    maxlines: 200                 # most rows turned into events per run ; default 200
    frequency: 300                # common option : at most one run every 5 minutes (with --cron)

# output
key                  mygroup.dev.vm1.mysqldata.orders
module               mysqldata
check                orders
message              orders - 3 lines collected
mysqldata_count      3

# metrology (--cron or --report) : the check above as one event (its fields named as in hvk --doc global),
# then one raw data event per row ; its fields are named RAWDATA_PREFIX_CHECK_FIELD
# (rawdata_prefix of the server, default raw_ : raw__orders_id). Raw data event 0 with rawdata_prefix raw :
raw_id               0
short_message        orders ; id=101 ; state=paid ; amount=25.40
raw_orders_id        101
raw_orders_state     paid
raw_orders_amount    25.40)HVK");
}

}  // namespace hvk::modules::mysqldata
