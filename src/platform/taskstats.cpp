#include "platform/taskstats.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hvk::platform {

namespace {

// Room for one answer: the headers and the kernel's struct taskstats, which
// grows at its end from one kernel to the next (596 bytes in all with Linux
// 6.18). A longer answer arrives cut and gives no name.
constexpr std::size_t ANSWER_ROOM = 1024;
// Room for one question: the headers and a 32-bit attribute.
constexpr std::size_t QUESTION_ROOM = NLMSG_ALIGN(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + sizeof(std::uint32_t));

// Writes one question (command cmd of family, with one attribute) at out;
// its aligned length.
std::size_t put_question(char* out, unsigned short family, unsigned char cmd, unsigned seq, unsigned short type,
                         const void* value, std::size_t size) {
    const std::size_t attr_len = NLA_HDRLEN + size;
    const std::size_t len = NLMSG_HDRLEN + GENL_HDRLEN + NLA_ALIGN(attr_len);
    std::memset(out, 0, NLMSG_ALIGN(len));
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(len);
    h.nlmsg_type = family;
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = seq;
    std::memcpy(out, &h, sizeof h);
    genlmsghdr g{};
    g.cmd = cmd;
    g.version = 1;
    std::memcpy(out + NLMSG_HDRLEN, &g, sizeof g);
    nlattr a{};
    a.nla_len = static_cast<unsigned short>(attr_len);
    a.nla_type = type;
    char* at = out + NLMSG_HDRLEN + GENL_HDRLEN;
    std::memcpy(at, &a, sizeof a);
    std::memcpy(at + NLA_HDRLEN, value, size);
    return NLMSG_ALIGN(len);
}

// The attributes of [data, data + size): calls found(type, payload, length)
// for each whole one; a cut attribute ends the walk.
template <typename F>
void each_attribute(const char* data, std::size_t size, F found) {
    while (size >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, data, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > size) return;
        found(static_cast<unsigned short>(a.nla_type & NLA_TYPE_MASK), data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
        const std::size_t step = NLA_ALIGN(a.nla_len);
        if (step >= size) return;
        data += step;
        size -= step;
    }
}

// The payload of a generic netlink answer (after its two headers), or false
// when the message is not a whole one of that type.
bool payload_of(const char* msg, std::size_t size, unsigned short type, const char** data, std::size_t* len) {
    nlmsghdr h;
    if (size < NLMSG_HDRLEN + GENL_HDRLEN) return false;
    std::memcpy(&h, msg, sizeof h);
    if (h.nlmsg_type != type || h.nlmsg_len > size || h.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return false;
    *data = msg + NLMSG_HDRLEN + GENL_HDRLEN;
    *len = h.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
    return true;
}

// The error an NLMSG_ERROR answer carries (negative), or 0.
int error_of(const char* msg, std::size_t size) {
    nlmsghdr h;
    if (size < NLMSG_HDRLEN + sizeof(int)) return 0;
    std::memcpy(&h, msg, sizeof h);
    if (h.nlmsg_type != NLMSG_ERROR) return 0;
    int err = 0;
    std::memcpy(&err, msg + NLMSG_HDRLEN, sizeof err);
    return err;
}

// The family id of TASKSTATS, asked of the netlink controller; 0 when none.
unsigned short family_id(int fd) {
    char question[NLMSG_ALIGN(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + sizeof TASKSTATS_GENL_NAME)];
    const std::size_t len = put_question(question, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, CTRL_ATTR_FAMILY_NAME,
                                         TASKSTATS_GENL_NAME, sizeof TASKSTATS_GENL_NAME);
    if (::send(fd, question, len, 0) != static_cast<ssize_t>(len)) return 0;
    // The kernel answers before send() returns: the answer is read without waiting.
    char answer[4096];
    ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    const char* data = nullptr;
    std::size_t size = 0;
    if (n <= 0 || !payload_of(answer, static_cast<std::size_t>(n), GENL_ID_CTRL, &data, &size)) return 0;
    unsigned short id = 0;
    each_attribute(data, size, [&](unsigned short type, const char* value, std::size_t value_len) {
        if (type == CTRL_ATTR_FAMILY_ID && value_len >= sizeof id) std::memcpy(&id, value, sizeof id);
    });
    return id;
}

// The command name in one answer of the family, with the pid it is about;
// false when the answer holds none.
bool name_in_answer(const char* msg, std::size_t size, unsigned short family, std::uint32_t* pid, std::string* name) {
    const char* data = nullptr;
    std::size_t len = 0;
    if (!payload_of(msg, size, family, &data, &len)) return false;
    bool found_pid = false, found_name = false;
    each_attribute(data, len, [&](unsigned short type, const char* nest, std::size_t nest_len) {
        if (type != TASKSTATS_TYPE_AGGR_PID) return;
        each_attribute(nest, nest_len, [&](unsigned short inner, const char* value, std::size_t value_len) {
            if (inner == TASKSTATS_TYPE_PID && value_len >= sizeof *pid) {
                std::memcpy(pid, value, sizeof *pid);
                found_pid = true;
            }
            constexpr std::size_t at = offsetof(taskstats, ac_comm);
            if (inner == TASKSTATS_TYPE_STATS && value_len >= at + TS_COMM_LEN) {
                name->assign(value + at, ::strnlen(value + at, TS_COMM_LEN));
                found_name = true;
            }
        });
    });
    return found_pid && found_name;
}

}  // namespace

std::unique_ptr<TaskStats> TaskStats::open() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd < 0) return nullptr;
    unsigned short family = family_id(fd);
    if (family == 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<TaskStats>(new TaskStats(fd, family));
}

TaskStats::~TaskStats() { ::close(fd_); }

bool TaskStats::names(std::span<const int> pids, std::vector<std::optional<std::string>>& out) {
    const std::size_t count = std::min(pids.size(), BATCH);
    out.assign(count, std::nullopt);
    if (count == 0) return true;

    // The questions go in one message: the kernel reads them one after the
    // other and queues an answer for each (an error answer for a process
    // that ended) before send() returns.
    const unsigned first = seq_ + 1;
    seq_ += static_cast<unsigned>(count);
    char questions[BATCH * QUESTION_ROOM];
    std::size_t len = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pid = static_cast<std::uint32_t>(pids[i]);
        len += put_question(questions + len, family_, TASKSTATS_CMD_GET, first + static_cast<unsigned>(i),
                            TASKSTATS_CMD_ATTR_PID, &pid, sizeof pid);
    }
    if (::send(fd_, questions, len, 0) != static_cast<ssize_t>(len)) return false;

    room_.resize(BATCH * ANSWER_ROOM);
    char* room = room_.data();
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    std::size_t answered = 0;
    // Bounded: each round takes what is queued without waiting, and answers
    // that went missing (a full receive buffer) leave their names unknown.
    for (int round = 0; round < 4 && answered < count; ++round) {
        const std::size_t want = count - answered;
        for (std::size_t i = 0; i < want; ++i) {
            iov[i] = {room + i * ANSWER_ROOM, ANSWER_ROOM};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(fd_, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == ENOBUFS) continue;  // some answers were dropped; the rest are still queued
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
            const char* msg = room + static_cast<std::size_t>(i) * ANSWER_ROOM;
            const std::size_t size = msgs[i].msg_len;
            nlmsghdr h;
            if (size < sizeof h) continue;
            std::memcpy(&h, msg, sizeof h);
            // An answer to an earlier question (left over from a batch cut
            // short) is not one of these.
            if (h.nlmsg_seq < first || h.nlmsg_seq >= first + count) continue;
            ++answered;
            if (error_of(msg, size) == -EPERM) return false;
            std::uint32_t pid = 0;
            std::string name;
            const std::size_t at = h.nlmsg_seq - first;
            if (name_in_answer(msg, size, family_, &pid, &name) && pid == static_cast<std::uint32_t>(pids[at]))
                out[at] = std::move(name);
        }
    }
    return true;
}

}  // namespace hvk::platform
