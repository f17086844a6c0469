// One request per pass: Elasticsearch _bulk and GELF HTTP bulk bodies, gzip
// bodies, and what becomes of the documents an answer refuses; against
// receivers on 127.0.0.1 and the test InfluxDB when it runs.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>

#include "check_helpers.hpp"
#include "config/conf.hpp"
#include "engine/check.hpp"
#include "outputs/metrology.hpp"
#include "config/settings.hpp"
#include "outputs/spool.hpp"
#include "support.hpp"
#include "test_metrology_receivers.hpp"
#include "core/value.hpp"

using namespace hvk;
using namespace hvk::test;

namespace {

// An Elasticsearch-like index: POST /INDEX/_bulk reads the NDJSON body (the
// HTTP library inflates a gzip body), answers 200 with one item per create
// action, the item statuses taken in turn from `statuses`.
class ElasticLike {
public:
    // Every POST is recorded, and only paths ending in /_bulk are read as bulk bodies. Item
    // statuses follow the count of documents received since construction, not the position within
    // the request, so the cycle carries over from one pass to the next. With {201, 400, 429} and
    // six documents, the statuses are 201, 400, 429, 201, 400, 429.
    explicit ElasticLike(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu_);
            ReceivedRequest r;
            r.method = req.method;
            r.path = req.path;
            // The query is rebuilt from the parsed params as k=v pairs joined by "&", so the tests
            // compare it with a plain string such as "pipeline=p".
            for (const auto& [k, v] : req.params) r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
            r.body = req.body;
            for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
            requests_.push_back(r);
            // Non-bulk posts, such as spooled documents replayed to /idx/_doc, get a bare 201 and
            // are not added to documents_. The size check comes before substr so that paths
            // shorter than six characters are never cut.
            if (req.path.size() < 6 || req.path.substr(req.path.size() - 6) != "/_bulk") {
                res.status = 201;
                return;
            }
            json items = json::array();
            bool errors = false;
            std::vector<std::string> lines = lines_of(req.body);
            // Lines are taken in action/document pairs, so a trailing odd line without its
            // document is ignored.
            for (size_t i = 0; i + 1 < lines.size(); i += 2) {
                json action = json::parse(lines[i]);
                json doc = json::parse(lines[i + 1]);  // each document is whole JSON
                documents_.push_back(doc);
                const int status = statuses_[(documents_.size() - 1) % statuses_.size()];
                json result = {{"_index", "idx"}, {"status", status}};
                // A status of 300 or more sets the top-level errors flag. A 429 carries the
                // rejected-execution error, which the tests expect to be spooled; any other
                // refusal carries a mapping error, which they expect to be lost.
                if (status >= 300) {
                    errors = true;
                    result["error"] = status == 429 ? json{{"type", "es_rejected_execution_exception"},
                                                           {"reason", "rejected execution"}}
                                                    : json{{"type", "mapper_parsing_exception"},
                                                           {"reason", "failed to parse field [load1]"}};
                }
                // Each item is keyed by the action's first key, for example "create", as _bulk
                // answers are.
                items.push_back({{action.begin().key(), result}});
            }
            res.status = 200;
            res.set_content(json{{"took", 3}, {"errors", errors}, {"items", items}}.dump(), "application/json");
        });
        // The server binds a free loopback port, listens on its own thread, and the constructor
        // then waits up to 500 × 10 ms = 5 s for it to run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stop() comes before join(), because the listening thread only returns once the server is
    // stopped; join would block without it.
    ~ElasticLike() {
        server_.stop();
        close_server_connections(port_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy taken under the lock, since the handler thread may still be appending.
    std::vector<ReceivedRequest> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    std::vector<json> documents() {
        std::lock_guard<std::mutex> lock(mu_);
        return documents_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> statuses_;
    std::vector<ReceivedRequest> requests_;
    std::vector<json> documents_;
    int port_ = 0;
};

// SetUp resets the global state that the sending code reads: proxy variables, HVK_HOME (pointed at
// a fresh temp dir that holds the spool), ARGS, the three suspension flags, the InfluxDB batch and
// the spool pass. Each test therefore starts unsuspended and with no pending batch.
class Bulk : public ::testing::Test {
protected:
    void SetUp() override {
        clear_proxy_env();
        ::setenv("HVK_HOME", home_.path().c_str(), 1);
        ARGS = json::object();
        GRAYLOG_HTTP_SUSPENDED = METROLOGY_HTTP_SUSPENDED = METROLOGY_INFLUXDB_SUSPENDED = false;
        influxdb_batch.clear();
        spool_new_pass();
    }
    void TearDown() override { ::unsetenv("HVK_HOME"); }
    // `servers` must be YAML indented by two spaces so that it nests under metrology_servers. The
    // config is parsed, given its top entries and then loaded into settings, in that order.
    void configure(const std::string& servers) {
        hvk::CONF = parse_yaml("global:\n  hvk_group: G\n  hvk_node: N\n  hvk_node_env: E\nmetrology_servers:\n" + servers);
        conf_add_top_entries(hvk::CONF);
        load_settings();
    }
    // Check i carries load1 = 0.5 + i, so check(2) has 2.5. When pad is non-zero, it also carries
    // a load_note of pad 'p' characters, which makes the document large.
    static Check check(int i, size_t pad = 0) {
        Check c("load", "load" + std::to_string(i));
        c.add_item(CheckItem("load1", 0.5 + i));
        if (pad) c.add_item(CheckItem("load_note", std::string(pad, 'p')));
        c.add_message("load " + std::to_string(i));
        return c;
    }
    // A pass: the checks through the dispatch, then the end of the pass.
    std::string pass(int checks, size_t pad = 0) {
        // The sends and the end-of-batch call run inside capture, so the returned string holds
        // every line the pass printed.
        return capture([&] {
            for (int i = 0; i < checks; ++i) send_metrology(check(i, pad));
            send_metrology_batch();
        });
    }
    // Opens the spool under the test home for the named server with a 1 << 20 byte (1 MiB) limit,
    // matching spool_mb: 1, and returns the documents still waiting.
    std::vector<std::string> spooled(const std::string& server) {
        return Spool(home_.file("spool"), server, 1 << 20).pending();
    }

    TempDir home_;
};

}  // namespace

TEST_F(Bulk, elastic_bulk_counts_refused_items_logs_the_first_and_spools_what_may_pass_later) {
    // Six documents get 201, 400, 429, 201, 400, 429. That makes four failures, the first being
    // document 1's 400; two lost 400s; and two 429s kept.
    ElasticLike es({201, 400, 429});
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    spool_mb: 1\n    url: " + es.url("/idx/_doc") + "\n");
    std::string out = pass(6);
    auto requests = es.requests();
    ASSERT_EQ(requests.size(), 1u) << out;
    EXPECT_EQ(requests[0].path, "/idx/_bulk");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-ndjson");
    std::vector<std::string> lines = lines_of(requests[0].body);
    ASSERT_EQ(lines.size(), 12u);
    // Each action line is exactly {"create":{}} with no index in it, because the index comes from
    // the bulk path.
    for (size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i], "{\"create\":{}}");
    EXPECT_EQ(requests[0].body.back(), '\n');  // _bulk wants the last line ended too
    auto docs = es.documents();
    ASSERT_EQ(docs.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(docs[i]["check"], "load" + std::to_string(i));

    EXPECT_NE(out.find(" : Elastic bulk - 4 of 6 documents failed, first: 400 mapper_parsing_exception: "
                       "failed to parse field [load1]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" : Elastic bulk - 2 documents kept in the spool\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" : Elastic bulk - 2 documents lost\n"), std::string::npos) << out;
    // Only the items refused with 429 wait in the spool: documents 2 and 5.
    std::vector<std::string> kept = spooled("es");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(json::parse(kept[0])["check"], "load2");
    EXPECT_EQ(json::parse(kept[1])["check"], "load5");
    EXPECT_TRUE(json::parse(kept[0]).contains("@timestamp"));

    // The next pass posts the spool first, one document at a time as before.
    spool_new_pass();
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    spool_mb: 1\n    url: " + es.url("/idx/_doc") + "\n");
    out = pass(1);
    requests = es.requests();
    // The count is one earlier bulk, plus the two spooled documents posted singly, plus one bulk
    // for the new check.
    ASSERT_EQ(requests.size(), 4u) << out;
    EXPECT_EQ(requests[1].path, "/idx/_doc");
    EXPECT_EQ(requests[2].path, "/idx/_doc");
    EXPECT_EQ(requests[3].path, "/idx/_bulk");
    EXPECT_TRUE(spooled("es").empty());
}

TEST_F(Bulk, without_a_spool_refused_items_are_lost_with_a_log_line) {
    // Four documents get 429, 201, 429, 201. With no spool_mb, both 429s are lost instead of kept.
    ElasticLike es({429, 201});
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    url: " + es.url("/idx/_doc") + "\n");
    std::string out = pass(4);
    EXPECT_NE(out.find(" : Elastic bulk - 2 of 4 documents failed, first: 429 es_rejected_execution_exception: "
                       "rejected execution\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" : Elastic bulk - 2 documents lost\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("kept in the spool"), std::string::npos) << out;
}

TEST_F(Bulk, the_bulk_address_comes_from_the_index_url) {
    ElasticLike es({201});
    struct Case {
        const char* url;
        const char* path;
        const char* query;
    } cases[] = {
        {"/idx/_doc", "/idx/_bulk", ""},
        {"/idx/_doc/", "/idx/_bulk", ""},
        {"/idx/_create", "/idx/_bulk", ""},
        {"/idx", "/idx/_bulk", ""},
        {"/logs-hvk-default/_doc?pipeline=p", "/logs-hvk-default/_bulk", "pipeline=p"},
    };
    // The same receiver serves every case, and two small documents fit in one body, so each case
    // adds exactly one request. That is why the total equals the number of cases.
    for (const auto& k : cases) {
        configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    url: " + es.url(k.url) + "\n");
        pass(2);
        auto r = es.requests().back();
        EXPECT_EQ(r.path, k.path) << k.url;
        EXPECT_EQ(r.query, k.query) << k.url;
    }
    EXPECT_EQ(es.requests().size(), std::size(cases));
}

TEST_F(Bulk, an_unreachable_server_suspends_and_spools_every_document) {
    // Connecting to this port fails. The error line names the derived _bulk URL, the suspension
    // flag is set, and all three documents go to the spool.
    RefusedPort dead;
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    spool_mb: 1\n    url: " + dead.url("/idx/_doc") +
              "\n");
    std::string out = pass(3);
    EXPECT_NE(out.find(" : Error - couldn't send elastic message (http/json) to " + dead.url("/idx/_bulk")),
              std::string::npos)
        << out;
    EXPECT_TRUE(METROLOGY_HTTP_SUSPENDED);
    EXPECT_EQ(spooled("es").size(), 3u);
}

TEST_F(Bulk, a_pass_larger_than_ten_megabytes_goes_in_several_requests) {
    ElasticLike es({201});
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    url: " + es.url("/idx/_doc") + "\n");
    // Five documents padded with 3,000,000 bytes each make about 15 MB in all. The test expects
    // two bodies, each no larger than METROLOGY_BULK_MAX_BYTES, with no document dropped.
    std::string out = pass(5, 3 * 1000 * 1000);
    auto requests = es.requests();
    ASSERT_EQ(requests.size(), 2u) << out;
    for (const auto& r : requests) EXPECT_LE(r.body.size(), METROLOGY_BULK_MAX_BYTES);
    EXPECT_EQ(es.documents().size(), 5u);
}

TEST_F(Bulk, gelf_http_bulk_posts_the_pass_in_one_body_of_lines_and_gzip_is_inflated_by_the_receiver) {
    // The same pass runs once plain and once with gzip. A fresh receiver is used each time, so the
    // single-request check holds per run.
    for (const char* compress : {"", "\n    compress: gzip"}) {
        HttpReceiver gl(202);
        configure("  gl:\n    type: graylog_http_gelf\n    bulk: yes" + std::string(compress) + "\n    url: " +
                  gl.url("/gelf") + "\n");
        std::string out = pass(30);
        auto requests = gl.requests();
        ASSERT_EQ(requests.size(), 1u) << out;
        // cpp-httplib inflates a gzip body before the handler sees it.
        EXPECT_EQ(requests[0].header("Content-Encoding"), *compress ? "gzip" : "") << compress;
        std::vector<std::string> lines = lines_of(requests[0].body);
        ASSERT_EQ(lines.size(), 30u);
        // One GELF line per check, in the order the checks were sent.
        for (int i = 0; i < 30; ++i) EXPECT_EQ(json::parse(lines[i])["check"], "load" + std::to_string(i));
        EXPECT_EQ(out.find("Alert couldn't send"), std::string::npos) << out;
    }
}

TEST_F(Bulk, gelf_bulk_refused_for_now_goes_to_the_spool_whole) {
    // A 503 makes the whole bulk wait in the spool in send order, so the third kept document is
    // load2.
    HttpReceiver gl(503);
    configure("  gl:\n    type: graylog_http_gelf\n    bulk: yes\n    spool_mb: 1\n    url: " + gl.url("/gelf") + "\n");
    std::string out = pass(3);
    EXPECT_EQ(gl.requests().size(), 1u);
    EXPECT_NE(out.find("Alert couldn't send to Graylog HTTP - bad response: <Response [503]>"), std::string::npos) << out;
    std::vector<std::string> kept = spooled("gl");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(json::parse(kept[2])["check"], "load2");
}

TEST_F(Bulk, devmode_prints_the_bulk_body_and_sends_nothing) {
    ElasticLike es({201});
    // The token is set so that the test can show its value never appears in the devmode output.
    configure("  es:\n    type: elastic_http_json\n    bulk: yes\n    token: Bearer S3CRET\n    url: " +
              es.url("/idx/_doc") + "\n");
    ARGS["devmode"] = true;
    std::string out = pass(2);
    EXPECT_TRUE(es.requests().empty());
    EXPECT_NE(out.find("DEVMODE : elastic http bulk : " + es.url("/idx/_bulk")), std::string::npos) << out;
    EXPECT_EQ(out.find("S3CRET"), std::string::npos) << out;
}

TEST_F(Bulk, gzip_bodies_reach_the_real_influxdb_whole) {
    HVK_REQUIRE_INFLUXDB(base);
    // The database name carries the process id, so concurrent test runs do not share data.
    const std::string db = "bulkgz_" + std::to_string(::getpid());
    httplib::Client cli(base);
    cli.set_read_timeout(10, 0);
    cli.Post("/query", httplib::Params{{"q", "CREATE DATABASE " + db}});
    // The first run uses the default batching and the second posts each point with batch: no. Both
    // write to the same database.
    for (const char* batch : {"", "\n    batch: no"}) {
        configure("  influx:\n    type: influxdb\n    compress: gzip" + std::string(batch) + "\n    url: " + base +
                  "/write?db=" + db + "\n");
        influxdb_batch.clear();  // a pass of its own
        std::string out = pass(30);
        EXPECT_EQ(out.find("Alert couldn't send"), std::string::npos) << out;
    }
    auto res = cli.Post("/query", httplib::Params{{"q", "SELECT count(load1), sum(load1) FROM hvk"}, {"db", db}});
    ASSERT_TRUE(res);
    json r = json::parse(res->body);
    // 30 points in the batch, then 30 posted one by one (and an empty
    // batch): stamped on arrival, each pass's points are stored apart.
    const json& values = r["results"][0]["series"][0]["values"];
    ASSERT_TRUE(values.is_array()) << res->body;
    EXPECT_EQ(values[0][1], 30 + 30) << res->body;
    // Each pass sums 0.5 + i over i = 0..29, which is 15 + 435 = 450. Two passes give 900.
    EXPECT_EQ(values[0][2], 2 * (30 * 0.5 + 29 * 30 / 2)) << res->body;  // load1 = 0.5 + i
    cli.Post("/query", httplib::Params{{"q", "DROP DATABASE " + db}});
}
