// Built-in documentation: the configuration template and the pages of the
// configuration sections; each module's page lives with its module. The texts
// are fixed and name placeholders only (capitals, private addresses, .invalid
// hosts, /opt/hvk paths), so a copied sample never points at someone's server.
#include "config/doc.hpp"

#include <map>
#include <string_view>

#include "core/logger.hpp"
#include "engine/map.hpp"

namespace hvk {

namespace {

// The template is also a working configuration: every section loads, and every
// check either runs or fails fast on its placeholder.
const char* const TEMPLATE_HEAD = R"HVK(---
# ==================================================================
# conf.yml : HVK configuration template
# HVK Version: 3.1 - 2023/04/23
# copy it to /opt/hvk/conf.yml (or HVK_HOME/conf.yml), replace the placeholders in capitals,
# the sample addresses (192.0.2.x, 198.51.100.x) and the .invalid hosts, then try it : hvk --checkconfig ; hvk --short
# pages : hvk --doc global | module | timerange | metrology | pager | MODULE
# ==================================================================

# ------------------------------------------------------------------
# global section (hvk --doc global)
# ------------------------------------------------------------------
global:
  enable: yes                     # time-range switch for the whole agent ; default no
  enable_pager: yes               # time-range switch for all pagers ; default no
  #start_offset: 2                # cron start offset in seconds ; default derived from group and node
  max_execution_time: 55          # seconds after which a pass is ended ; 0 : no limit
  check_time_limit: 20            # seconds a check may run before it ends CRITICAL (timed out) ; 0 : no limit
  hvk_group: mygroup              # group of the host (customer, platform)
  hvk_node: vm1                   # name of the host
  hvk_node_env: dev               # environment of the host (prod, dev, ...)
  business_hours: 08:00:00 18:00:00  # start and end of business hours
  #conf_url: http://192.0.2.20/hvk/conf/txt/  # remote configuration, GROUP_NODE.txt is added
  #conf_url_ssl_verify: yes      # verify the certificate of an https conf_url ; default yes
  load_confd: yes                 # also read conf.d/*.yml
  #http_proxy: http://LOGIN:PASSWORD@198.51.100.1:3128  # proxy of metrology and pagers ; noenv : no proxy at all
  #https_proxy: http://LOGIN:PASSWORD@198.51.100.1:3128  # default http_proxy
  alert_delay: 90                 # seconds of failure before an alert
  tags: linux os=debian site=dc1  # added to every check as tag_linux, tag_os, tag_site
  #prefix: hvk_                   # text put in front of metrology field names
  #prefix: ""
  #fieldmap:                      # INTERNAL_NAME: NAME_SENT
  #  hvkversion: hvkversion
  #  source: source
  #  key: key
  #  group: group
  #  env: env
  #  node: node
  #  module: module
  #  check: check
  #  message: message
  #  state: state
  #  severity: severity

# ------------------------------------------------------------------
# metrology servers (hvk --doc metrology) : checks are sent with --cron or --report
# ------------------------------------------------------------------
metrology_servers:
  graylog_udp:
    type: graylog_udp_gelf
    host: 192.0.2.50
    port: 12201
    send_rawdata: yes
    rawdata_prefix: raw
    #chunk_size: 8192             # larger messages are compressed, then chunked ; 1420 for a small MTU
    #enable: yes
  graylog_http:
    type: graylog_http_gelf
    url: http://192.0.2.50:12202/gelf
    send_rawdata: yes
    spool_mb: 10                  # keep what could not be sent, sent again by later passes ; 0 : off
    #bulk: yes                    # the pass in one POST, one message per line (input with bulk receiving)
    #compress: gzip               # gzip bodies ; default none
    #http_proxy: http://198.51.100.1:3128
    #http_code: 202
    #ssl_verify: yes
    #prefix: hvk_
    #fieldmap:
    #  node: host
  elastic:
    type: elastic_http_json
    url: https://192.0.2.51:9200/hvk/_doc?pipeline=timestamp
    send_rawdata: yes
    prefix: ""
    spool_mb: 10
    #bulk: yes                    # the pass in one _bulk request instead of one request per document
    #compress: gzip               # gzip bodies ; default none
    #token: ApiKey TOKEN
    #username: USER
    #password: PASSWORD
    #http_code: 201
    #ssl_verify: yes
  influx:
    type: influxdb
    url: http://192.0.2.52:8086/write?db=hvk&u=USER&p=PASSWORD&precision=ms
    token: Token TOKEN
    time_format: msec             # msec, sec or nsec, to match precision= of the url
    batch: yes
    single_measurement: yes
    send_tags: no
    send_rawdata: no
    rawdata_prefix: raw
    spool_mb: 10
    #compress: gzip               # gzip bodies ; default none
    #http_code: 204
    #ssl_verify: yes
    #http_proxy: noenv

# ------------------------------------------------------------------
# pagers (hvk --doc pager) : alerts are sent with --cron or --pager_enable
# types : team_channel (or teams), pagerduty
# modes : managed (new alerts, rate limited), allnotifications (new, active and ended alerts)
# ------------------------------------------------------------------
pagers:
  teams_ops:
    type: team_channel
    mode: managed
    url: https://teams-webhook.invalid/webhookb2/GROUP_ID@TENANT_ID/IncomingWebhook/CHANNEL_ID/WEBHOOK_ID
    #card: adaptive               # recommended : a Workflows webhook (Adaptive Card) ; default messagecard
    #rate_limit: 7200
    enable: yes
  pagerduty_ops:
    type: pagerduty               # experimental
    mode: allnotifications
    url: https://pagerduty-events.invalid/v2/enqueue  # the Events API v2 enqueue endpoint
    key: ROUTING_KEY
    #resolve: yes                 # resolve the incident once no check of the host alerts ; default no
    enable: yes

# ------------------------------------------------------------------
# checks (hvk --doc module, hvk --doc MODULE)
# every check takes these common options:
#     enable: yes                 # time-range switch (hvk --doc timerange) ; default yes
#     enable_pager: no            # time-range switch : alerts of this check go to the pagers ; default no ; needs the global enable_pager
#     alert_delay: 120            # seconds of failure before an alert ; default the global alert_delay, else 120
#     severity_max: critical      # cap of the severity : critical, error, warning, notice, none
#     reverse_severity: critical  # severity of a passing check, and a failing one is OK : critical, error, warning, notice, none
#     frequency: 300              # minimum seconds between two runs ; only with --cron ; default none
#     root_required: no           # yes : run only as root ; default no
#     check_time_limit: 20        # seconds this check may run before it ends CRITICAL (timed out) ; 0 : no limit ; default the global one, else 20
#     tags: web sla=99.9          # tags of this check, NAME or NAME=VALUE, blank-separated (also tag:)
#     ...                         module arguments : hvk --doc MODULE
# ------------------------------------------------------------------

)HVK";

// The sample checks of each module in the template, without the blank line
// that separates them; their order comes from the module table.
const std::map<std::string_view, const char*> TEMPLATE_SAMPLES = {
    {"load", R"HVK(load:
  myload:
    threshold1: 6                 # 1-minute load average per CPU
    threshold5: 4
    threshold15: 2
    severity_max: warning
    #enable_pager: yes)HVK"},
    {"cpu", R"HVK(cpu:
  mycpu:
    threshold: 95                 # percent
    #alert_delay: 600)HVK"},
    {"memory", R"HVK(memory:
  mymemory:
    threshold: 90                 # percent)HVK"},
    {"boottime", R"HVK(boottime:
  boot:
    threshold: 180                # days
    severity_max: notice)HVK"},
    {"swap", R"HVK(swap:
  myswap:
    threshold: 50                 # percent)HVK"},
    {"disk", R"HVK(disk:
  root:
    path: /
    alert: 90                     # percent used
    #enable_pager: yes
  boot:
    path: /boot
    alert: 80)HVK"},
    {"url", R"HVK(url:
  intranet:
    url: http://192.0.2.40/health
    #http_code: 200
    #pattern: OK
    #pattern_reject: error
    #timeout: 4
    #allow_redirects: no
    #ssl_verify: no
    #host: www.example.invalid
    #username: USER
    #password: PASSWORD
    #obfuscate_url: param
    #http_proxy: noenv
  portal:
    url: https://192.0.2.41/login
    pattern: <form
    host: portal.example.invalid
    timeout: 3)HVK"},
    {"mount", R"HVK(mount:
  mnt_root:
    path: /
  mnt_boot:
    path: /boot)HVK"},
    {"process", R"HVK(process:
  ssh:
    psname: sshd
  cron:
    psname: cron
    #search_arg: -f)HVK"},
    {"ping", R"HVK(ping:
  gateway:
    host: 192.0.2.1
    #alert_delay: 300)HVK"},
    {"folder", R"HVK(folder:
  backups:
    path: /opt/hvk/backups
    #recursive: no
    #no_store: no
    #send_list: no
    #filter_extension: .sql .tgz
    #filter_regexp: db_
    target:
      files_min: 1
      has_recent: 90000           # seconds
      #files_max: 100
      #size_min: 1000
      #size_max: 10000000000
      #age_min: 60
      #age_max: 2592000
      #has_old: 3600
      #has_files:
      #  - latest.sql
      #permission: -rw-r-----
      #uid: 0
      #gid: 0
  hvk_conf:
    path: /opt/hvk/conf.yml
    #send_content: yes)HVK"},
    {"certificate", R"HVK(certificate:
  web_cert:
    hostname: www.example.invalid
    port: 443
    #name: www.example.invalid
    #warning_in: 7
    #notice_in: 30)HVK"},
    {"cert", R"HVK(cert:
  web_cert_names:
    hostname: www.example.invalid
    port: 443
    #subject: www.example.invalid
    #check_expire: 14
    #check_subject: yes)HVK"},
    {"socket", R"HVK(socket:
  ssh_port:
    socket: local tcp 22
    #connect: yes
  mydb_port:
    socket: remote 192.0.2.30 tcp 3306
    #connect: yes)HVK"},
    {"send", R"HVK(send:
  mysend:
    attribute: token1             # echo 42 | hvk send --check mysend --report
    unit: no_unit
    comment: a comment)HVK"},
    {"sendfile", R"HVK(sendfile:
  demo:
    jsonfile: /opt/hvk/demo.json)HVK"},
    {"mysql", R"HVK(mysql:
  db:
    defaults_file: /opt/hvk/mysql.cnf  # [client] host, user, password, port, socket
    #is_slave: no
    #max_behind: 900)HVK"},
    {"mysqldata", R"HVK(mysqldata:
  orders:
    defaults_file: /opt/hvk/mysql.cnf
    query: select id, status, amount from shop.orders where updated > now() - interval 5 minute
    #columns:
    #  status: state
    #maxlines: 200
    frequency: 300)HVK"},
};

const char* const GLOBAL_PAGE = R"HVK(# ------------------------------------------------------------------
# global section of conf.yml
# ------------------------------------------------------------------
global:
  hvk_group: mygroup              # group of the host (customer, platform) ; first part of every check id ; default nogroup
  hvk_node: vm1                   # name of the host ; default nonode
  hvk_node_env: dev               # environment of the host (prod, dev, ...) ; default noenv
  enable: yes                     # time-range switch for the whole agent ; default no : nothing runs (hvk --doc timerange)
  enable_pager: yes               # time-range switch for all pagers ; default no
  load_confd: yes                 # also read conf.d/*.yml of the home directory ; default no
  #conf_url: http://192.0.2.20/hvk/conf/txt/  # remote configuration ; GROUP_NODE.txt?group=GROUP&node=NODE is added ; cached for a day
  #conf_url_ssl_verify: yes      # verify the certificate of an https conf_url ; no : not verified ; default yes
  start_offset: 10                # cron start offset in seconds (0-59), spreads the hosts over the minute ; default derived from group and node
  alert_delay: 120                # seconds of failure before a check goes into alert ; default 120
  business_hours: 08:30:00 17:30:00  # start and end of business hours (HH:MM:SS) ; default 08:30:00 17:30:00
  max_execution_time: 55          # seconds after which a pass is ended ; 0 : no limit ; at most 3600 ; default 55
  check_time_limit: 20            # seconds a check may run before it is abandoned, CRITICAL "timed out" ; 0 : no limit ; at most 3600 ; default 20
                                  # checks and metrology leave the last 10 s of max_execution_time (half of it when 20 or less)
                                  # to the pagers and the save ; metrology then stops (spooled where a spool is set)
                                  # saving passes (--cron, --persist) take HVK_HOME/persist.lock in turn ; one that waits 10 s is skipped ;
                                  # when one process has held it for over 10 minutes, each skipped pass sends a CRITICAL event
                                  # (module hvk, check state_lock, "pass skipped: state lock held by pid N since TIME") to every
                                  # metrology server, and the allnotifications pagers get one page (persist.lock.paged remembers it)
  tags: linux os=debian           # blank-separated tags, NAME or NAME=VALUE, added to every check as tag_NAME
  #tag: linux                     # same as tags
  #http_proxy: http://LOGIN:PASSWORD@198.51.100.1:3128  # proxy of metrology and pagers : http://[LOGIN:PASSWORD@]PROXY_HOST:PORT ; noenv : no proxy at all
  #https_proxy: http://LOGIN:PASSWORD@198.51.100.1:3128  # proxy for https URLs ; default http_proxy
  #prefix: hvk_                   # text put in front of metrology field names ; a server's own prefix wins
  #fieldmap:                      # rename fields sent to metrology ; a server's own fieldmap is read first
  #  node: host                   # INTERNAL_NAME: NAME_SENT

# outputs
# every event sent to metrology carries these members (names after prefix and fieldmap),
# then the data points of its check, here those of a boottime check
hvkversion           3.1
source               mygroup.dev.vm1
key                  mygroup.dev.vm1.boottime.boot
group                mygroup
env                  dev
node                 vm1
state                OK
severity             OK
module               boottime
check                boot
message              boot : 7 days since last reboot - 7 days, 3:07:54 sec.
boottime_seconds     616074 seconds  [7 days, 3:07:54] - Seconds since last reboot
boottime_days        7 days  - Days since last reboot
# state : OK, ALERT_NEW, ALERT_ACTIVE or ALERT_DOWN ; severity : OK, NOTICE, WARNING, ERROR or CRITICAL)HVK";

const char* const MODULE_PAGE = R"HVK(# ------------------------------------------------------------------
# common options of every check, whatever its module
# ------------------------------------------------------------------
# MODULE:
#   CHECK_NAME:
#     enable: yes                 # time-range switch (hvk --doc timerange) ; default yes
#     enable_pager: no            # time-range switch : alerts of this check go to the pagers ; default no ; needs the global enable_pager
#     alert_delay: 120            # seconds of failure before an alert ; default the global alert_delay, else 120
#     severity_max: critical      # cap of the severity : critical, error, warning, notice, none
#     reverse_severity: critical  # severity of a passing check, and a failing one is OK : critical, error, warning, notice, none
#     frequency: 300              # minimum seconds between two runs ; only with --cron ; default none
#     root_required: no           # yes : run only as root ; default no
#     check_time_limit: 20        # seconds this check may run before it ends CRITICAL (timed out) ; 0 : no limit ; default the global one, else 20
#     tag: web sla=99.9           # tags of this check, NAME or NAME=VALUE, blank-separated (also tags:)
#     ...                         module arguments : hvk --doc MODULE

ping:
  gateway:
    enable: hrange 06:00:00 22:00:00  # runs from 6 to 22 h only
    enable_pager: business_hours  # alerts go to the pagers in business hours
    alert_delay: 300              # alert after 5 minutes of failure
    severity_max: warning         # never worse than WARNING
    frequency: 120                # at most every 2 minutes under cron
    root_required: no
    tag: network site=dc1         # data points tag_network (1) and tag_site (dc1)
    host: 192.0.2.1             # module argument
  old_server:
    host: 192.0.2.99
    reverse_severity: warning     # this server must not answer any more : WARNING when it does)HVK";

const char* const TIMERANGE_PAGE = R"HVK(# ------------------------------------------------------------------
# timerange : values of every enable key (global enable and enable_pager, checks, metrology servers, pagers)
# ------------------------------------------------------------------
#
# yes | true | 24/7               # always on
# no | false                      # always off
# after 2023-06-01 12:00:00       # on from that date and time on
# before 2023-06-30 18:00:00      # on up to that date and time
# hrange 08:00:00 20:00:00        # on every day between the two times, both included
# nohrange 12:00:00 14:00:00      # on every day outside the two times
# ho | bho | 8/5 | business_hours # on Monday to Friday within the global business_hours
# hno | nbh | non_business_hours  # on outside business hours and all the weekend
#
# dates and times are compared as text : write them in full and zero-padded (08:00:00, not 8:00:00)
# a range across midnight (hrange 22:00:00 06:00:00) is never on : write nohrange 06:00:00 22:00:00
# anything else (a typing error, a quoted "Yes", an empty value) is off

enable: yes
enable: no
enable: 24/7
enable: after 2023-06-01 12:00:00
enable: before 2023-12-31 23:59:59
enable: hrange 08:00:00 20:00:00
enable: nohrange 12:00:00 14:00:00
enable: business_hours
enable: non_business_hours
enable_pager: bho)HVK";

const char* const METROLOGY_PAGE = R"HVK(# ------------------------------------------------------------------
# metrology_servers section : where every check is sent with --cron or --report
# ------------------------------------------------------------------
metrology_servers:
  graylog_udp:
    type: graylog_udp_gelf        # GELF over UDP
    host: 192.0.2.50            # GELF UDP input ; default localhost
    port: 12201                   # default 12201
    #chunk_size: 8192             # datagram size ; a message that does not fit one datagram is
                                  # compressed (zlib), then sent in at most 128 chunks of this size,
                                  # paced ; 1420 for links with a small MTU ; default 8192
    #enable: yes                  # time-range switch ; default yes
    #prefix: ""                   # put in front of field names ; default the global prefix
    #send_rawdata: yes            # also send raw data events (mysqldata, sendfile) ; default yes
    #rawdata_prefix: raw_         # raw data fields : RAWDATA_PREFIX_CHECK_FIELD ; default raw_
    #fieldmap:                    # rename fields for this server ; read before the global fieldmap
    #  node: host
  graylog_http:
    type: graylog_http_gelf       # GELF over HTTP
    url: http://192.0.2.50:12202/gelf  # GELF HTTP input ; default http://localhost/
    #http_code: 202               # expected status ; 0 : not tested ; default 202
    #ssl_verify: yes              # verify the server certificate ; yes/no, true/false, on/off, 1/0 ; default yes
    #http_proxy: noenv            # proxy ; noenv : no proxy at all ; default the global ones
    #https_proxy: http://198.51.100.1:3128
    #send_rawdata: yes
    #rawdata_prefix: raw_
    #spool_mb: 10                 # MB kept on disk (HVK_HOME/spool/NAME) of what could not be sent,
                                  # sent again first by the next passes, oldest dropped past the size ;
                                  # default 0 : off (graylog_http_gelf, elastic_http_json, influxdb)
    #bulk: no                     # yes : the messages of a pass in one POST, one per line, for an input
                                  # with bulk receiving on ; for many checks or many hosts ; default no
    #compress: gzip               # gzip the body (Content-Encoding: gzip), about a quarter of the bytes
                                  # or less ; for links that are slow or paid by the byte ; default none
                                  # (graylog_http_gelf, elastic_http_json, influxdb)
  elastic:
    type: elastic_http_json       # Elasticsearch, one JSON document per event
    url: https://192.0.2.51:9200/hvk/_doc?pipeline=timestamp  # index URL, used unchanged ; default http://localhost/
    #token: ApiKey TOKEN          # sent as the Authorization header, scheme word included
    #username: USER               # basic authentication, when there is no token
    #password: PASSWORD
    #http_code: 201               # default 201
    #ssl_verify: yes              # default yes
    #send_rawdata: yes
    #prefix: ""
    #spool_mb: 10                 # spooled documents carry @timestamp, the time they were built
    #bulk: no                     # yes : the documents of a pass in _bulk requests of at most 10 MB (a
                                  # create action each, so data streams take them) to the _bulk address
                                  # of the url (INDEX/_doc -> INDEX/_bulk) ; each item's answer is read :
                                  # refused with 429 or 5xx : kept in the spool when spool_mb is set,
                                  # else lost with a log line ; for fleets of hosts ; default no
    #compress: gzip               # default none
  influx:
    type: influxdb                # InfluxDB line protocol
    url: http://192.0.2.52:8086/write?db=hvk&u=USER&p=PASSWORD&precision=ms  # write URL, used unchanged ; default http://localhost/
    #token: Token TOKEN           # sent as the Authorization header, scheme word included
    #username: USER               # basic authentication, when there is no token
    #password: PASSWORD
    #time_format: msec            # msec, sec or nsec, to match precision= of the url ; default none : the server stamps
    #batch: yes                   # one post per server at the end of the pass ; default yes
    #single_measurement: yes      # one measurement hvk with a module tag ; no : one per module ; default yes
    #send_tags: no                # also send tag_ data points as tags ; default no
    #send_rawdata: yes
    #rawdata_prefix: raw_
    #http_code: 204               # default 204
    #ssl_verify: yes              # default yes
    #spool_mb: 10                 # spooled lines without a time stamp get one, in precision= of the url
    #compress: gzip               # default none
# a spool is posted at most for a quarter of max_execution_time per pass ; a damaged record
# is skipped (a log line) ; a file that is no spool is renamed NAME.corrupt-TIME ; spooled GELF
# messages carry timestamp ; a drain stops and keeps the spool on 401, 403, 404 and other
# statuses, only 400, 413 and 422 drop the record ; HVK_HOME/spool must belong to the running
# user and not be writable by group or others, else the spool is off for the pass)HVK";

const char* const PAGER_PAGE = R"HVK(# ------------------------------------------------------------------
# pagers section : where alerts go with --cron or --pager_enable
# ------------------------------------------------------------------
# types : team_channel (or teams) : a Microsoft Teams channel, Workflows or incoming webhook
#         pagerduty                : a PagerDuty service, Events API v2 (experimental)
# modes : managed (default)        : new alerts only, at most one message per rate_limit seconds
#         allnotifications         : new, active and ended alerts, no rate limit
# a check is paged only when its own enable_pager and the global enable_pager are on
# hvk --pager_test sends a test message to every pager
# a Teams card is cut at 28,000 bytes and a PagerDuty event at 500 KB (summary 1,024 characters),
# at whole checks in report order, ending with "… and N more checks"
pagers:
  teams_ops:
    type: team_channel
    mode: managed
    url: https://teams-webhook.invalid/webhookb2/GROUP_ID@TENANT_ID/IncomingWebhook/CHANNEL_ID/WEBHOOK_ID  # the channel's incoming webhook
    #card: adaptive               # recommended : adaptive for a Workflows webhook ("Send webhook alerts
                                  # to a channel", an Adaptive Card, answers 202) ; messagecard for an
                                  # Office 365 connector webhook (retired) ; default messagecard
    #rate_limit: 7200             # seconds between two messages in managed mode ; default 7200
    enable: yes                   # time-range switch ; default yes
    #ssl_verify: yes              # default yes
    #http_code: 200               # default 200 ; 202 with card: adaptive
    #http_proxy: noenv            # default the global ones
    #https_proxy: http://198.51.100.1:3128
  pagerduty_ops:                   # experimental
    type: pagerduty
    mode: allnotifications
    url: https://pagerduty-events.invalid/v2/enqueue  # the Events API v2 enqueue endpoint of your PagerDuty account
    key: ROUTING_KEY              # integration (routing) key of the service
    #rate_limit: 7200             # used in managed mode
    #resolve: no                  # yes : when a pass leaves no paged check of the host in alert, send one
                                  # resolve with the same dedup key (not rate limited), so the incident
                                  # closes itself ; default no : the incident stays until resolved by hand
    enable: yes
    #ssl_verify: yes              # verify the endpoint certificate ; no : not verified ; default yes
    #http_code: 202               # default 202)HVK";

std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

void display_template() {
    std::string text = TEMPLATE_HEAD;
    const char* separator = "";
    for (const Module* m : modules_by(&Module::template_rank)) {
        auto sample = TEMPLATE_SAMPLES.find(m->name);
        if (sample == TEMPLATE_SAMPLES.end()) continue;
        text += separator;
        text += sample->second;
        separator = "\n\n";
    }
    out(text);
}
void display_global() { out(GLOBAL_PAGE); }
void display_module() { out(MODULE_PAGE); }
void display_timerange() { out(TIMERANGE_PAGE); }
void display_metrology() { out(METROLOGY_PAGE); }
void display_pager() { out(PAGER_PAGE); }

void display_toc() {
    // The aliases metro and pagers have pages but are not listed.
    static const std::pair<const char*, const char*> PAGES[] = {
        {"global", "global section of a config file"},
        {"template", "display a config template to get started"},
        {"module", "common module options"},
        // frozen: see COMPATIBILITY.md
        {"timerange", "timerange field options "},
        {"metrology", "metrology section (common)"},
        {"pager", "pager section"},
    };
    out("");
    out("    hvk --doc DOC is available for the following DOC values:");
    out("");
    for (const auto& [name, comment] : PAGES) out("        x " + padded(name, 33) + "# " + comment);
    out("");
    out("    and for MODULES");
    out("");
    std::string line;
    int line_number = 0;
    for (const Module* m : modules_by(&Module::toc_place)) {
        if (m->toc_place / 10 != line_number && !line.empty()) {
            out("        " + line);
            line.clear();
        }
        line_number = m->toc_place / 10;
        line += (line.empty() ? "" : ", ") + std::string(m->name);
    }
    if (!line.empty()) out("        " + line);
    // The list stays as it always was; cert has its own page under the short name.
    out("        (cert is the short form of certificate)");
}

void display_doc(const std::string& name) {
    if (name == "global") display_global();
    else if (name == "template") display_template();
    else if (name == "module") display_module();
    else if (name == "timerange") display_timerange();
    else if (name == "metrology" || name == "metro") display_metrology();
    else if (name == "pager" || name == "pagers") display_pager();
    else if (const DocEntry* entry = find_module_doc(name)) entry->doc();
    else {
        out("No DOC for " + name);
        display_toc();
    }
}

}  // namespace hvk
