/*
 * Holds the test switches and the request log behind one mutex and hands out copies, so callers
 * keep no reference into the state once the lock is released. Faults arrive as JSON through
 * from_json(), are armed by set_fault() and are counted by fault_for(). The mutex is not
 * recursive, so a method that holds it must not call another one that locks.
 */
#include "control.h"

#include <stdexcept>

namespace storage_service {

// Absent members keep the defaults of Fault. A member of the wrong type makes get() throw, and as
// f is local, a failed parse leaves no half-filled fault behind.
Fault Fault::from_json(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    if (j.contains("status")) f.status = j.at("status").get<int>();
    if (j.contains("body")) f.body = j.at("body").get<std::string>();
    if (j.contains("delay_ms")) f.delay_ms = j.at("delay_ms").get<std::int64_t>();
    if (j.contains("stall_after")) f.stall_after = j.at("stall_after").get<std::uint64_t>();
    if (j.contains("stall_ms")) f.stall_ms = j.at("stall_ms").get<std::int64_t>();
    if (j.contains("cut_after")) f.cut_after = j.at("cut_after").get<std::uint64_t>();
    // A string is passed on unchanged, so the announced length may be text that is no number; the
    // number 500 becomes "500".
    if (j.contains("content_length")) {
        const auto& v = j.at("content_length");
        f.content_length =
            v.is_string() ? v.get<std::string>() : std::to_string(v.get<std::uint64_t>());
    }
    if (j.contains("gzip")) f.gzip = j.at("gzip").get<bool>();
    if (j.contains("after")) f.after = j.at("after").get<int>();
    if (j.contains("times")) f.times = j.at("times").get<int>();
    if (j.contains("ignore_range")) f.ignore_range = j.at("ignore_range").get<bool>();
    if (j.contains("range_shift")) f.range_shift = j.at("range_shift").get<std::int64_t>();
    return f;
}

// A target's own entry hides "*" even while its fault is not yet due or is used up. Lookups that
// are let through count too: with after = 1 and times = 2, seen 0 gives nothing, 1 and 2 give the
// fault, and 3 onwards nothing. Requests that fall back to "*" share one counter.
std::optional<Fault> Control::fault_for(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(target);
    if (it == faults_.end()) it = faults_.find("*");
    if (it == faults_.end()) return std::nullopt;
    const int seen = it->second.seen++;
    const Fault& f = it->second.fault;
    if (seen < f.after) return std::nullopt;
    if (f.times > 0 && seen >= f.after + f.times) return std::nullopt;
    return f;
}

void Control::set_fault(const std::string& target, Fault fault) {
    std::lock_guard lock(mutex_);
    // Arming a target again replaces its fault and starts the count at 0.
    faults_[target] = Armed{std::move(fault), 0};
}

void Control::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t Control::page_size() const {
    std::lock_guard lock(mutex_);
    return page_size_;
}

bool Control::gzip() const {
    std::lock_guard lock(mutex_);
    return gzip_;
}

bool Control::denied(const std::string& name_or_prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : deny_) {
        // This is a plain text prefix, so an empty string in the list denies every name.
        if (name_or_prefix.starts_with(d)) return true;
    }
    return false;
}

void Control::apply_settings(const nlohmann::json& s) {
    if (!s.is_object()) throw std::invalid_argument("settings are a JSON object");
    std::lock_guard lock(mutex_);
    if (s.contains("page_size")) {
        const auto n = s.at("page_size").get<std::size_t>();
        // With size 0, Bucket::list() would return an empty page without a token, which looks like
        // an empty bucket.
        if (n == 0) throw std::invalid_argument("page_size must be at least 1");
        page_size_ = n;
    }
    if (s.contains("gzip")) gzip_ = s.at("gzip").get<bool>();
    if (s.contains("deny")) deny_ = s.at("deny").get<std::vector<std::string>>();
}

void Control::log(LoggedRequest entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
}

nlohmann::json Control::log_json() const {
    std::lock_guard lock(mutex_);
    auto list = nlohmann::json::array();
    for (const auto& e : log_) {
        // The two atomics are read at this moment, so a reply still being sent shows its bytes so
        // far.
        list.push_back({{"method", e.method},
                        {"target", e.target},
                        {"connection", e.connection},
                        {"time_ms", e.time_ms},
                        {"auth", e.auth},
                        {"uid", e.uid},
                        {"token_iat", e.token_iat},
                        {"range", e.range},
                        {"status", e.status->load()},
                        {"bytes_sent", e.bytes_sent->load()}});
    }
    return {{"requests", list}};
}

// A writer that shares an entry's counters can go on adding to them after the entry is gone.
void Control::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Repeats the initial values of the members in control.h, so change both together.
void Control::reset() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    page_size_ = 1000;
    gzip_ = false;
    deny_.clear();
    log_.clear();
}

}  // namespace storage_service
