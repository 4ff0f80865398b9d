#include "desktop/bindings.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "desktop/app.hpp"

namespace quillfen::desktop {

namespace {

// Checks the page's arguments for one operation.
class Args {
public:
    Args(std::string_view op, const json::array& args) : op_(op), args_(args) {}

    quillfen::Status count(size_t n) const {
        if (args_.size() == n) return {};
        return fail(op_ + ": expected " + std::to_string(n) + (n == 1 ? " argument" : " arguments") + ", got " +
                    std::to_string(args_.size()));
    }

    Result<std::string> text(size_t i) const {
        const json::value& v = args_[i];
        if (!v.is_string()) return fail(wrongType(i, "a string"));
        return std::string(v.get_string());
    }

    Result<bool> flag(size_t i) const {
        const json::value& v = args_[i];
        if (!v.is_bool()) return fail(wrongType(i, "a boolean"));
        return v.get_bool();
    }

    // A whole number; numbers past the 64-bit range saturate.
    Result<int64_t> integer(size_t i) const {
        const json::value& v = args_[i];
        if (v.is_int64()) return v.get_int64();
        if (v.is_uint64()) return std::numeric_limits<int64_t>::max();
        if (v.is_double()) {
            double d = v.get_double();
            if (std::isfinite(d) && d == std::trunc(d)) {
                if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
                if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
                return static_cast<int64_t>(d);
            }
        }
        return fail(wrongType(i, "an integer"));
    }

    const json::value& at(size_t i) const { return args_[i]; }
    const std::string& op() const { return op_; }

private:
    std::string wrongType(size_t i, const char* what) const {
        return op_ + ": argument " + std::to_string(i + 1) + " must be " + what;
    }

    std::string op_;
    const json::array& args_;
};

Result<json::value> done(const quillfen::Status& s) {
    if (!s) return fail(s.error());
    return json::value(nullptr);
}

// The settings record as the page sends it: members it leaves out are empty,
// and SetConfig fills in the defaults.
DesktopConfig emptyConfig() {
    DesktopConfig c;
    c.Host.clear();
    c.Port = 0;
    c.ServerURL.clear();
    return c;
}

}  // namespace

void Bindings::add(std::string name, BoundHandler handler) { table_[std::move(name)] = std::move(handler); }

bool Bindings::has(std::string_view method) const { return table_.find(method) != table_.end(); }

std::vector<std::string> Bindings::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : table_) out.push_back(name);
    return out;
}

Result<json::value> Bindings::call(std::string_view method, const json::array& args) const {
    auto it = table_.find(method);
    if (it == table_.end()) return fail("unknown operation: " + std::string(method));
    try {
        return it->second(args);
    } catch (const std::exception&) {
        return fail(std::string(method) + ": internal error");
    }
}

Bindings bindApp(App& app) {
    Bindings b;
    b.add("Login", [&app](const json::array& a) -> Result<json::value> {
        Args args("Login", a);
        if (auto s = args.count(2); !s) return fail(s.error());
        auto email = args.text(0);
        if (!email) return fail(email.error());
        auto password = args.text(1);
        if (!password) return fail(password.error());
        return done(app.Login(*email, *password));
    });
    b.add("Logout", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("Logout", a).count(0); !s) return fail(s.error());
        return done(app.Logout());
    });
    b.add("IsLoggedIn", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("IsLoggedIn", a).count(0); !s) return fail(s.error());
        return json::value(app.IsLoggedIn());
    });
    b.add("StartTunnel", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("StartTunnel", a).count(0); !s) return fail(s.error());
        return done(app.StartTunnel());
    });
    b.add("StopTunnel", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("StopTunnel", a).count(0); !s) return fail(s.error());
        return done(app.StopTunnel());
    });
    b.add("Status", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("Status", a).count(0); !s) return fail(s.error());
        return toJson(app.Status());
    });
    b.add("RecentDeliveries", [&app](const json::array& a) -> Result<json::value> {
        Args args("RecentDeliveries", a);
        if (auto s = args.count(1); !s) return fail(s.error());
        auto n = args.integer(0);
        if (!n) return fail(n.error());
        json::array out;
        for (const Delivery& d : app.RecentDeliveries(*n)) out.push_back(toJson(d));
        return json::value(std::move(out));
    });
    b.add("GetConfig", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("GetConfig", a).count(0); !s) return fail(s.error());
        return toJson(app.GetConfig());
    });
    b.add("SetConfig", [&app](const json::array& a) -> Result<json::value> {
        Args args("SetConfig", a);
        if (auto s = args.count(1); !s) return fail(s.error());
        if (!args.at(0).is_object()) return fail(std::string("SetConfig: argument 1 must be an object"));
        auto cfg = desktopConfigFromJson(args.at(0), emptyConfig());
        if (!cfg) return failWrap("SetConfig: argument 1", cfg.error());
        return done(app.SetConfig(std::move(*cfg)));
    });
    b.add("ListEndpoints", [&app](const json::array& a) -> Result<json::value> {
        if (auto s = Args("ListEndpoints", a).count(0); !s) return fail(s.error());
        auto list = app.ListEndpoints();
        if (!list) return fail(list.error());
        json::array out;
        for (const EndpointInfo& e : *list) out.push_back(toJson(e));
        return json::value(std::move(out));
    });
    b.add("SetAutoStart", [&app](const json::array& a) -> Result<json::value> {
        Args args("SetAutoStart", a);
        if (auto s = args.count(1); !s) return fail(s.error());
        auto on = args.flag(0);
        if (!on) return fail(on.error());
        return done(app.SetAutoStart(*on));
    });
    b.add("ReplayDelivery", [&app](const json::array& a) -> Result<json::value> {
        Args args("ReplayDelivery", a);
        if (auto s = args.count(1); !s) return fail(s.error());
        auto id = args.text(0);
        if (!id) return fail(id.error());
        auto entry = app.ReplayDelivery(*id);
        if (!entry) return fail(entry.error());
        return toJson(*entry);
    });
    b.add("CurlCommand", [&app](const json::array& a) -> Result<json::value> {
        Args args("CurlCommand", a);
        if (auto s = args.count(1); !s) return fail(s.error());
        auto id = args.text(0);
        if (!id) return fail(id.error());
        auto cmd = app.CurlCommand(*id);
        if (!cmd) return fail(cmd.error());
        return json::value(*cmd);
    });
    return b;
}

std::string handleBridgeMessage(const Bindings& bindings, std::string_view message) {
    json::value id = nullptr;
    auto answer = [&](const Result<json::value>& r) {
        json::object o;
        o["id"] = id;
        if (r) {
            o["result"] = *r;
        } else {
            o["error"] = r.error().text();
        }
        return json::write(o);
    };

    auto parsed = json::parseObject(message);
    if (!parsed) return answer(fail("bad message: " + parsed.error().text()));
    const json::object& msg = *parsed;
    if (const json::value* v = msg.if_contains("id")) id = *v;

    const json::value* method = msg.if_contains("method");
    if (!method || !method->is_string()) return answer(fail(std::string("bad message: \"method\" must be a string")));
    static const json::array kNoArgs;
    const json::array* args = &kNoArgs;
    if (const json::value* a = msg.if_contains("args"); a && !a->is_null()) {
        if (!a->is_array()) return answer(fail(std::string("bad message: \"args\" must be an array")));
        args = &a->get_array();
    }
    return answer(bindings.call(method->get_string(), *args));
}

}  // namespace quillfen::desktop
