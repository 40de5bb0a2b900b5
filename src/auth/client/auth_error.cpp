#include "auth/client/auth_error.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo::auth::client {

namespace {

// Service texts, compared whole and case-sensitively, and the sentence shown instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTranslations = {{
    {"Token expired", "登录已过期，请重新登录"},
    {"Invalid token", "登录已过期，请重新登录"},
    {"Invalid credentials", "用户名或密码错误"},
    {"user not found", "用户名或密码错误"},
    {"Tenant not found", "企业不存在，请检查用户名中的企业编码"},
    {"Account is frozen", "账户已被冻结，请联系管理员"},
    {"Account is disabled", "账户已被冻结，请联系管理员"},
    {"Tenant is suspended", "企业账户已被停用，请联系管理员"},
    {"Rate limit exceeded", "请求过于频繁，请稍后再试"},
    {"Insufficient balance", "账户余额不足，请联系管理员充值"},
    {"invalid email format", "邮箱格式不正确"},
    {"Invalid email format", "邮箱格式不正确"},
    {"invalid phone number format", "手机号格式不正确"},
    {"Invalid phone number format", "手机号格式不正确"},
    {"phone already registered", "该手机号已被注册"},
    {"Phone already registered", "该手机号已被注册"},
    {"email already registered", "该邮箱已被注册"},
    {"Email already registered", "该邮箱已被注册"},
    {"invalid verification code", "验证码错误或已过期"},
    {"Invalid verification code", "验证码错误或已过期"},
    {"verification code expired", "验证码已过期，请重新获取"},
    {"Verification code expired", "验证码已过期，请重新获取"},
    {"Personal account not registered", "该手机号/邮箱尚未注册个人账号，请先注册"},
    {"Password must be at least 8 characters", "密码长度至少 8 个字符"},
    {"Nickname is required", "昵称长度应为 1–100 个字符"},
    {"Nickname must be 1-100 characters", "昵称长度应为 1–100 个字符"},
    {"Nickname can only be changed for personal accounts", "企业账号昵称由管理员维护"},
    {"Failed to update nickname", "昵称修改失败，请稍后重试"},
    {"Too many login attempts, please try again later", "登录尝试过多，请稍后再试"},
    {"Too many failed attempts, please try again later", "登录尝试过多，请稍后再试"},
}};

std::string status_message(std::uint16_t status) {
  switch (status) {
    case 401:
      return "用户名或密码错误";
    case 403:
      return "账户已被禁用";
    case 429:
      return "请求过于频繁，请稍后再试";
    case 502:
    case 503:
    case 504:
      return "服务器暂时不可用，请稍后重试";
    default:
      break;
  }
  if (status >= 500 && status <= 599) return fmt::format("服务器内部错误 ({})", status);
  return fmt::format("请求失败 ({})", status);
}

std::string translate(std::string message) {
  for (const auto& [service, sentence] : kTranslations)
    if (message == service) return std::string(sentence);
  return message;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* m = member(object, name);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace

AuthApiError auth_api_error_value(std::uint16_t status, std::string_view body) {
  AuthApiError out;
  out.status = status;
  // The error body is read leniently: any JSON the service sends is looked at, nothing is required.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    out.message = status_message(status);
    return out;
  }
  const nlohmann::json* error = member(value, "error");
  const bool error_object = error != nullptr && error->is_object();

  if (error_object && text_member(*error, "type") != nullptr) {
    out.code = *text_member(*error, "type");
  } else if (error_object && text_member(*error, "code") != nullptr) {
    out.code = *text_member(*error, "code");
  } else if (text_member(value, "code") != nullptr) {
    out.code = *text_member(value, "code");
  }

  if (error_object) {
    const nlohmann::json* retry = member(*error, "retry_after_seconds");
    if (retry != nullptr && retry->is_number_unsigned()) {
      out.retry_after_seconds = retry->get<std::uint64_t>();
    } else if (retry != nullptr && retry->is_number_integer() && retry->get<std::int64_t>() >= 0) {
      out.retry_after_seconds = static_cast<std::uint64_t>(retry->get<std::int64_t>());
    }
  }

  const std::string* message = nullptr;
  if (error_object) message = text_member(*error, "message");
  if (message == nullptr && error != nullptr && error->is_string())
    message = &error->get_ref<const std::string&>();
  if (message == nullptr) message = text_member(value, "message");
  out.message = message != nullptr ? translate(*message) : status_message(status);
  return out;
}

AuthError auth_api_error_from_response(std::uint16_t status, std::string_view body) {
  return AuthError(auth_api_error_value(status, body));
}

Error auth_response_format_error(const Error& cause) {
  return Error("服务器响应格式异常: " + cause.full_text());
}

}  // namespace tarvo::auth::client
