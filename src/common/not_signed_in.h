#pragma once

namespace tarvo {

// What every layer answers while no account is signed in: one text, because the front end and the model-error
// classifier recognise it.
inline constexpr const char* kNotSignedInText = "未登录";

}  // namespace tarvo
