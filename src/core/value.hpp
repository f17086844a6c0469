// Helpers for configuration and state values (ordered JSON trees): flag tests,
// numbers and the text form of values. Keys of the configuration are read
// through the schema unit, records of the state through the persist unit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/globals.hpp"

namespace hvk {

/// True only for the boolean true (a quoted "yes" is off).
bool is_true(const json& v);

/// The text form used in messages and console lines: whole numbers in decimal,
/// fractional numbers in their shortest round-trip form with a fractional part,
/// booleans as True/False, texts unchanged, null as None, lists and maps as JSON.
std::string to_text(const json& v);

/// Shortest round-trip decimal form of d, always with a fractional part (12.0).
std::string format_float(double d);

/// A number from a number or a text holding one; nullopt otherwise.
std::optional<double> as_number(const json& v);
/// A whole number from an integer, a real (truncated), a boolean or a text of
/// decimal digits (optionally signed); nullopt otherwise.
std::optional<long long> as_integer(const json& v);

/// a + b and a - b held to the 64-bit range. Stored time stamps come from a
/// file that anyone with access may have edited; their arithmetic must not overflow.
long long saturating_add(long long a, long long b);
long long saturating_sub(long long a, long long b);


/// JSON text of v as the state file writes it: 2-space indent, ASCII escapes.
std::string dump_pretty(const json& v);
/// Compact JSON text with ASCII escapes; invalid UTF-8 is replaced.
std::string dump_compact(const json& v);
/// Parses JSON text (throws json::exception). An integer too large for 64
/// bits keeps its digits as a decimal text, which every message builder
/// writes back as the same bare number.
json parse_json_keeping_digits(const std::string& text);

/// True for the names of keys that hold secrets: password, passwd, secret,
/// token, routing_key, and names ending in _password, _secret, _token, _key.
bool is_secret_key(const std::string& key);

/// Copy of a configuration tree with secrets masked: the values of secret keys
/// and of "key" outside field maps, passwords and secret parameters of URLs,
/// and the whole query of pager URLs.
json mask_secrets(const json& tree);
/// A URL with its user-information password (or a user name alone, which is
/// a token) and the query parameters that carry credentials masked: p,
/// password, token, key, apikey, sig, signature, access_token and the
/// secret-named ones, in any case, "-" read as "_".
std::string mask_url(const std::string& url);
/// A URL with only its user information masked: the password, or the whole
/// of a user name given without one (a token).
std::string mask_userinfo(const std::string& url);
/// A pager URL: the host only, its path (a webhook's path is its credential)
/// and whole query masked, as are its user information's secrets.
std::string mask_pager_url(const std::string& url);

/// Splits at runs of white space; no empty pieces.
std::vector<std::string> split_ws(const std::string& s);

}  // namespace hvk
