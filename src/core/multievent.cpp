/*
 * Holds many flat JSON objects in one byte buffer rather than as one json value each. Keys are
 * interned as numeric ids, and each member is encoded as key id, a type byte, a length and its raw
 * bytes. Arrays and objects are kept aside in nested_ and referred to by their index. An event is
 * written by begin_event, then key_id and an add per member, then end_event; at() and to_json()
 * decode events back into json.
 */
#include "core/multievent.hpp"

#include <cstring>
#include <stdexcept>

namespace hvk {

json MultiEvent::value(const Member& m) const {
    auto number = [&m](auto n) {
        // memcpy is used rather than a cast because the bytes sit at any alignment in the buffer;
        // they are read in the same native layout the add_* methods wrote.
        std::memcpy(&n, m.bytes.data(), sizeof n);
        return json(n);
    };
    switch (m.type) {
        case Type::null: return json(nullptr);
        case Type::boolean_false: return json(false);
        case Type::boolean_true: return json(true);
        case Type::integer: return number(json::number_integer_t{});
        case Type::unsigned_integer: return number(json::number_unsigned_t{});
        case Type::real: return number(json::number_float_t{});
        case Type::string: return json(std::string(m.bytes));
        case Type::nested: {
            size_t n = 0;
            std::memcpy(&n, m.bytes.data(), sizeof n);
            return nested_.at(n);
        }
    }
    return json(nullptr);
}

void MultiEvent::clear() {
    // Swapping with empty containers gives their memory back, which clear() alone would keep.
    std::string().swap(data_);
    std::vector<Event>().swap(events_);
    std::vector<std::string>().swap(keys_);
    std::vector<json>().swap(nested_);
    decltype(ids_)().swap(ids_);
    std::vector<std::uint32_t>().swap(open_);
    std::vector<std::uint32_t>().swap(previous_);
    std::vector<size_t>().swap(seen_);
    repeated_ = false;
}

void MultiEvent::reserve(size_t events, size_t bytes) {
    events_.reserve(events);
    data_.reserve(bytes);
}

void MultiEvent::begin_event() {
    events_.push_back(Event{data_.size(), 0});
    open_.clear();
    repeated_ = false;
}

std::uint32_t MultiEvent::key_id(std::string_view key) {
    const size_t place = open_.size();
    // When events share their key order, the key at this place in the previous event matches, and
    // the hash lookup is skipped.
    if (place < previous_.size() && keys_[previous_[place]] == key) return previous_[place];
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.emplace_back(key);
    ids_.emplace(keys_.back(), id);
    seen_.push_back(0);
    return id;
}

void MultiEvent::put_member(std::uint32_t key_id, Type type, std::string_view bytes) {
    put_count(data_, key_id);
    data_.push_back(static_cast<char>(type));
    put_count(data_, bytes.size());
    data_.append(bytes);
}

void MultiEvent::add(std::uint32_t key_id, Type type, std::string_view bytes) {
    // seen_ holds the event count from when the key was last added. That count is at least 1 in an
    // open event and new keys start at 0, so only a second add within this event matches.
    if (seen_[key_id] == events_.size()) {
        repeated_ = true;
    } else {
        seen_[key_id] = events_.size();
        open_.push_back(key_id);
    }
    ++events_.back().members;
    put_member(key_id, type, bytes);
}

// A key given again keeps its first place and takes the last value: the open
// event is written again once, at its end (rare: a record with a repeated key).
void MultiEvent::fold_repeated_keys() {
    Event& event = events_.back();
    std::vector<std::pair<Type, std::string>> values(open_.size());
    std::unordered_map<std::uint32_t, size_t> place;
    for (size_t k = 0; k < open_.size(); ++k) place.emplace(open_[k], k);
    // Members are visited in order, so a later value of a key overwrites an earlier one: a:1, b:2,
    // a:3 becomes a:3, b:2.
    for_each_member(events_.size() - 1, [&](const Member& m) { values[place.at(m.key_id)] = {m.type, std::string(m.bytes)}; });
    // The event is last in the buffer, so cutting at its start removes only this event before the
    // rewrite.
    data_.resize(event.start);
    event.members = static_cast<std::uint32_t>(open_.size());
    for (size_t k = 0; k < open_.size(); ++k) put_member(open_[k], values[k].first, values[k].second);
}

void MultiEvent::add_integer(std::uint32_t key_id, long long n) {
    add(key_id, Type::integer, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
}

void MultiEvent::add_unsigned(std::uint32_t key_id, unsigned long long n) {
    add(key_id, Type::unsigned_integer, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
}

void MultiEvent::add_real(std::uint32_t key_id, double d) {
    add(key_id, Type::real, std::string_view(reinterpret_cast<const char*>(&d), sizeof d));
}

void MultiEvent::end_event() {
    if (repeated_) fold_repeated_keys();
    repeated_ = false;
    // This event's key order becomes the guess that key_id tries first for the next event.
    open_.swap(previous_);
}

void MultiEvent::add_json(std::uint32_t id, const json& v) {
    switch (v.type()) {
        case json::value_t::null: add(id, Type::null, {}); break;
        case json::value_t::boolean: add(id, v.get<bool>() ? Type::boolean_true : Type::boolean_false, {}); break;
        case json::value_t::number_integer: add_integer(id, v.get<json::number_integer_t>()); break;
        case json::value_t::number_unsigned: add_unsigned(id, v.get<json::number_unsigned_t>()); break;
        case json::value_t::number_float: add_real(id, v.get<json::number_float_t>()); break;
        case json::value_t::string: add(id, Type::string, v.get_ref<const std::string&>()); break;
        default: {
            const size_t n = nested_.size();
            nested_.push_back(v);
            add(id, Type::nested, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
        }
    }
}

void MultiEvent::push_back(const json& event) {
    begin_event();
    // A value that is not an object still makes an event, one with no members.
    if (event.is_object()) {
        for (auto it = event.begin(); it != event.end(); ++it) add_json(key_id(it.key()), *it);
    }
    end_event();
}

void MultiEvent::assign(const json& events) {
    clear();
    for (const auto& event : events) push_back(event);
}

json MultiEvent::at(size_t i) const {
    if (i >= size()) throw std::out_of_range("raw event " + std::to_string(i) + " of " + std::to_string(size()));
    json event = json::object();
    for_each_member(i, [this, &event](const Member& m) {
        // Keys are appended without a lookup, since end_event has left each key only once.
        event.get_ref<json::object_t&>().emplace_back(m.key, value(m));
    });
    return event;
}

json MultiEvent::to_json() const {
    json events = json::array();
    for (size_t i = 0; i < size(); ++i) events.push_back(at(i));
    return events;
}

}  // namespace hvk
