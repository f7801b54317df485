/*
 * Carries messages across the JSON boundary as id and arguments, so that a receiver can word them
 * in its own language. message_args_json and message_json call each other, and message_from_json
 * calls itself, so nested messages keep their structure in both directions. The exception forms of
 * add_message_id end in the Msg form, which writes the two prefixed members.
 */
#include "base/message_json.h"

#include "base/error.h"

namespace lt {

Json message_args_json(const MsgArgs& args) {
    Json out = Json::object();
    for (const auto& [name, value] : args) {
        // A nested message goes out with its id; the last branch would flatten it into two
        // finished texts. Under a repeated name the last value stays, as in fill_message.
        if (const Msg* nested = value.nested())
            out[name] = message_json(*nested);
        else if (value.same_in_both())
            out[name] = value.text(Lang::de);
        else
            out[name] = Json{{"de", value.text(Lang::de)}, {"en", value.text(Lang::en)}};
    }
    return out;
}

Json message_json(const Msg& msg) { return Json{{"id", msg.id}, {"args", message_args_json(msg.args)}}; }

Msg message_from_json(const Json& j) {
    Msg msg(j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "");
    if (!j.is_object() || !j.contains("args") || !j["args"].is_object()) return msg;
    for (const auto& [name, v] : j["args"].items()) {
        // An object with "id" is a nested message, one without it holds language forms. Other
        // kinds keep their JSON text, so the number 5 becomes "5".
        if (v.is_string())
            msg.args.emplace_back(name, v.get<std::string>());
        else if (v.is_object() && v.contains("id"))
            msg.args.emplace_back(name, message_from_json(v));
        else if (v.is_object())
            msg.args.emplace_back(name, MsgValue::forms(v.value("de", std::string()), v.value("en", std::string())));
        else
            msg.args.emplace_back(name, v.dump());
    }
    return msg;
}

void add_message_id(Json& out, const Msg& msg, const char* prefix) {
    if (msg.id.empty()) return;
    out[std::string(prefix) + "_id"] = msg.id;
    out[std::string(prefix) + "_args"] = message_args_json(msg.args);
}

void add_message_id(Json& out, const std::exception& e, const char* prefix) {
    auto* err = dynamic_cast<const Error*>(&e);
    if (!err || err->message_id().empty()) return;
    add_message_id(out, Msg(err->message_id(), err->message_args()), prefix);
}

void add_message_id_of_current(Json& out, const char* prefix) {
    try {
        // Rethrowing gives the handled exception a type to catch. Call this from inside a handler:
        // with no exception active, throw ends the program.
        throw;
    } catch (const std::exception& e) {
        add_message_id(out, e, prefix);
    } catch (...) {
    }
}

}  // namespace lt
