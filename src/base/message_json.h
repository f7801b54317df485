#pragma once
// Messages in bridge answers: beside the German `error` text an answer
// carries `error_id` and `error_args`, from which the page shows the text in
// its own language.
#include <exception>

#include "base/json.h"
#include "base/messages.h"

namespace lt {

// {name: value}: plain values as text, values that differ by language as
// {de, en}, nested messages as {id, args}.
Json message_args_json(const MsgArgs& args);
// {id, args}.
Json message_json(const Msg& msg);
// The message back from message_json (unknown members ignored).
Msg message_from_json(const Json& j);

// Adds `{prefix}_id` and `{prefix}_args` to `out` when `e` was raised by id;
// nothing otherwise.
void add_message_id(Json& out, const std::exception& e, const char* prefix = "error");
// The same for the exception currently handled.
void add_message_id_of_current(Json& out, const char* prefix = "error");
// Adds `{prefix}_id` and `{prefix}_args` of `msg`.
void add_message_id(Json& out, const Msg& msg, const char* prefix = "error");

}  // namespace lt
