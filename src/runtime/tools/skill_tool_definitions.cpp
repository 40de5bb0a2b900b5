// The skill tools (Skill, RefreshSkills, SkillMarketSearch, SkillMarketInstall) and the image tool ImageTask.
// The two marketplace entries are always in the catalog; whether the model is offered them is decided per
// request, outside the catalog.
#include <string_view>

#include "net/http_client.h"
#include "runtime/tools/builtin/image/image_task_tool.h"
#include "runtime/tools/builtin/skill/marketplace_client.h"
#include "runtime/tools/builtin/skill/refresh_skills_tool.h"
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"
#include "runtime/tools/builtin/skill/skill_tool.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

using nlohmann::json;

// The texts are kept one sentence or line per literal, as written.
// clang-format off
constexpr std::string_view kSkillDescription =
    "加载一个已注册且已启用技能的详细指令作为内部参考。`skill_id` 必须原样复制动态上下文或用户 `skill_id` 链接中列出的规范化绝对路径，这些路径可以包括当前会话授权工作区内注册的技能；"
    "不要把未注册的相对 `skills/<name>` 路径传给 `Skill`。发现本地 `SKILL.md`、`.agents/skills/*/SKILL.md` 或 `skills/*/SKILL.md` 仍要用 Glob 或 Read，不要调用 `Skill(skill_id=\"find-skills\")` 查找本地技能。"
    "技能正文中的输入文件、输出文件、禁止事项、验证命令和评分标准都是本任务交付约束。"
    "调用后不要向用户解释你在内部如何选择能力，直接以业务语言承接用户需求。读取技能后必须继续执行其方法：读取技能点名的输入，运行 helper/脚本或等价实现生成要求的文件，并验证输出；"
    "“已读取技能”不算完成。";

// The text places the call after a change to the skill files and promises the result for the next
// turn, so it belongs between writing a skill and loading it with Skill.
constexpr std::string_view kRefreshSkillsDescription =
    "通知 Tarvo 重新扫描用户技能目录，让新增、覆盖或修改后的技能立刻在对话和技能中心可见。"
    "用法：刚通过 zuvon_skill.py install、覆盖技能目录、编辑 SKILL.md 或别的方式更改技能文件后调用一次。"
    "无参数。返回成功后下一 turn 的 catalog 和 Skill 加载内容会使用最新磁盘版本。";

constexpr std::string_view kImageTaskDescription =
    "生成或编辑图片，并把结果保存到当前会话授权工作目录的 generated/<conversation_id>/images 下。"
    "适用于用户明确要求生成图片、图生图、改图、生成变体、风格化或局部重绘时。用户只是让你识别、阅读、OCR、分析图片或截图时不要调用；"
    "那类请求应直接用视觉理解回答。若 action 是 image.create，不需要 input_images；"
    "若 action 是 image.edit 或 image.variation，必须提供 input_images。";

// Sets an order across several tools: Skill loads find-skills, this tool searches,
// SkillMarketInstall installs a single clear match, RefreshSkills makes it visible, and Skill then
// loads it. Renaming any of these tools means changing this text too.
constexpr std::string_view kSkillMarketSearchDescription =
    "根据用户原始任务搜索企业技能市场，只返回少量候选技能。调用前必须从技能目录复制 `find-skills` 的完整绝对 `skill_id`，并用这个 id 调用 `Skill` 加载技能发现说明；"
    "不要把短包名 `find-skills` 直接作为 skill_id。本工具用于已启用技能目录没有明确覆盖的专业任务；"
    "普通公开网页、简单事实查询、闲聊或已启用技能明确覆盖的任务不调用。\n"
    "\n"
    "没有候选、候选只有低/中置信、技能已 disabled 或 marketplace 请求失败，都不结束用户任务，也不默认转成 `AskUserQuestion`。"
    "低/中置信候选只记录为“未找到合适技能”的证据，不安装，也不让用户在明显不合适的候选间选择。"
    "记录发现结果后继续完成其它可执行交付物。只有多个候选都是高置信、安全且明显匹配、必须由用户选择，或缺少安装授权或关键目标时，才问用户。"
    "恰好一个候选高置信且匹配理由明确时，先用 `SkillMarketInstall` 安装它，再调用 `RefreshSkills`，然后用新技能继续。"
    "本工具不替代本地 `SKILL.md` 发现；本地技能用 `Glob`/`Read` 查找。";

// Keeps two kinds of id apart. packageId and pluginId come from the search and serve only the
// install; the absolute skillId that the install returns is what Skill accepts as skill_id.
// Passing pluginId to Skill would mix them up.
constexpr std::string_view kSkillMarketInstallDescription =
    "安装 SkillMarketSearch 返回的市场技能。调用前必须确认 packageId 与 pluginId 来自本轮搜索候选；"
    "pluginId 是包身份，不是运行时 skill_id。如果同名技能已经安装，本工具只返回 alreadyInstalled；"
    "如果该技能已关闭，会提示不要重新安装或绕过关闭状态。安装成功后调用 RefreshSkills；"
    "如果任务需要立即使用该技能，复制本工具返回的完整绝对 skillId 调用 Skill 读取技能说明再执行。"
    "安装失败、alreadyInstalled 或 disabled 不是最终交付，继续处理用户任务中其它可执行部分，并把技能状态写入最终结果或阻塞说明。";
// clang-format on

json closed(json schema) { return with(std::move(schema), "additionalProperties", false); }

// Schema for one element of input_images. It is closed, so a key not listed under properties is
// rejected, and a new field must be added there before a model can send it. For example, an image
// with only a role of mask fails, because anyOf wants a file_path or a file_id as well.
json image_input() {
  json image = closed(typed("object"));
  image["properties"] = json{
      {"file_path", typed("string", "授权目录内或已登记文件的图片路径。")},
      {"file_id", typed("string", "已上传或已登记文件的 ID。")},
      {"role", with(typed("string", "这张图在任务中的作用。"), "enum",
                    strings({"source", "reference", "style_reference", "composition_reference", "mask"}))},
      {"mime_type", typed("string", "图片 MIME 类型，例如 image/png 或 image/jpeg。")},
      {"weight", typed("number", "参考权重，具体含义由服务端图片模型解释。")}};
  // Each image names file_path, file_id or both.
  image["anyOf"] =
      json::array({json{{"required", strings({"file_path"})}}, json{{"required", strings({"file_id"})}}});
  return image;
}

// Only count and format carry a default. aspect_ratio, width and height are independent and
// optional, so a request may give all three; the schema does not say which one wins. In JSON
// Schema a default is only an annotation, and validation does not fill in the value.
json image_output() {
  json count = typed("integer");
  count["minimum"] = 1;
  count["maximum"] = 10;
  count["default"] = 1;
  json format = with(typed("string"), "enum", strings({"png", "jpeg", "jpg", "webp"}));
  format["default"] = "png";
  json output = closed(typed("object", "输出要求。"));
  output["properties"] =
      json{{"count", std::move(count)},
           {"aspect_ratio",
            with(typed("string"), "enum", strings({"1:1", "4:3", "3:4", "3:2", "2:3", "16:9", "9:16"}))},
           {"width", with(typed("integer"), "minimum", 1)},
           {"height", with(typed("integer"), "minimum", 1)},
           {"format", std::move(format)},
           {"quality", with(typed("string"), "enum", strings({"standard", "high"}))}};
  // Written as json::object() because assigning empty braces would store null, which does not fit
  // the declared type object.
  output["default"] = json::object();
  return output;
}

}  // namespace

ToolCatalogEntry skill_tool_entry() {
  auto entry = make_entry("Skill", kSkillDescription);
  entry.result_size_limit = 16000;
  entry.read_only = 1;
  entry.exempt_from_result_projection = 1;
  entry.tool_group = 3;
  // The schema can check only that skill_id is a string. That it must be a listed absolute path is
  // said in the two descriptions.
  entry.input_schema = object_schema(
      json{{"skill_id",
            typed("string",
                  "技能 ID，必须是动态上下文或用户 skill_id 链接中列出的规范化绝对路径；"
                  "可指向当前会话授权工作区内已注册的技能，不要传未注册的相对 skills/<name> 路径")}},
      {"skill_id"});
  return entry;
}

ToolCatalogEntry refresh_skills_tool_entry() {
  auto entry = make_entry("RefreshSkills", kRefreshSkillsDescription);
  entry.tool_group = 3;
  // A tool without parameters still needs an object for its properties: json::object() gives an
  // empty one, where json{} would give null.
  entry.input_schema = object_schema(json::object(), {});
  return entry;
}

ToolCatalogEntry image_task_tool_entry() {
  auto entry = make_entry("ImageTask", kImageTaskDescription);
  // Network, read and write together: input images are read from the authorized folder, and
  // results are saved below generated/<conversation_id>/images.
  entry.capabilities = {std::string(kNetworkCapability), std::string(kWorkspaceReadCapability),
                        std::string(kWorkspaceWriteCapability)};
  entry.result_size_limit = 12000;
  entry.default_timeout_secs = 300;
  entry.destructive = 1;
  entry.tool_group = 1;
  // Optional in the schema, with an empty array as its default, because image.create needs no
  // input. That image.edit and image.variation need at least one image depends on the action, and
  // this rule stands in the texts only.
  json input_images =
      typed("array", "输入参考图。image.create 可为空；image.edit 和 image.variation 至少需要一张图。");
  input_images["items"] = image_input();
  input_images["default"] = json::array();
  entry.input_schema = closed(object_schema(
      json{{"action", with(typed("string",
                                 "图片任务类型。文生图用 image.create；基于输入图修改用 image.edit；"
                                 "基于输入图生成变体用 image.variation。"),
                           "enum", strings({"image.create", "image.edit", "image.variation"}))},
           {"instruction",
            typed("string",
                  "完整图片生成或编辑指令。包含主体、场景、风格、构图、比例、需要保留和需要修改的内容。")},
           {"input_images", std::move(input_images)},
           {"output", image_output()}},
      {"action", "instruction"}));
  return entry;
}

ToolCatalogEntry skill_market_search_tool_entry() {
  auto entry = make_entry("SkillMarketSearch", kSkillMarketSearchDescription);
  entry.capabilities = {std::string(kNetworkCapability)};
  entry.read_only = 1;
  entry.tool_group = 3;
  json hints =
      typed("array",
            "可选能力提示。直接从用户原始任务中抽取少量业务系统名、业务对象、动作、文件/日志类型或分析目标；"
            "不要维护固定能力清单，也不要为了凑数填泛化词。如果用户明确是在处理普通公开网页，"
            "才使用 browser_automation 或 web_scraping；如果用户提到具名企业产品或业务系统，"
            "不要用泛化 browser/web_scraping 代替原词。");
  hints["items"] = typed("string");
  hints["maxItems"] = 5;
  // Default and limits are repeated in words in the description (3, at most 5), so both have to
  // change together.
  json max_results = typed("integer", "最多返回候选数量，默认 3，最大 5");
  max_results["minimum"] = 1;
  max_results["maximum"] = 5;
  max_results["default"] = 3;
  entry.input_schema =
      closed(object_schema(json{{"task", typed("string", "用户原始任务描述，例如：访问某网站抓取价格数据")},
                                {"capabilityHints", std::move(hints)},
                                {"maxResults", std::move(max_results)}},
                           {"task"}));
  return entry;
}

ToolCatalogEntry skill_market_install_tool_entry() {
  auto entry = make_entry("SkillMarketInstall", kSkillMarketInstallDescription);
  entry.capabilities = {std::string(kNetworkCapability)};
  entry.result_size_limit = 4000;
  entry.default_timeout_secs = 180;
  entry.destructive = 1;
  entry.tool_group = 3;
  // Both ids are required because they identify the candidate from the search; reason is optional
  // and meant for logs. Note the types: packageId is an integer, pluginId a string.
  entry.input_schema = closed(object_schema(
      json{{"packageId", typed("integer", "SkillMarketSearch 返回的 packageId")},
           {"pluginId",
            typed("string", "SkillMarketSearch 返回的 pluginId（市场包身份，不是运行时 skill_id）")},
           {"reason", typed("string", "为什么安装这个技能，用于日志和调试")}},
      {"packageId", "pluginId"}));
  return entry;
}

namespace {

bool has_skill_index(const ToolBuildContext& c) { return c.skill_index != nullptr; }

// Only skill_index is a condition for this tool. skill_refresher can be null in a context, as
// has_skill_refresher shows, and is passed on as it is.
std::shared_ptr<const RuntimeTool> make_skill_tool(std::string_view, const ToolBuildContext& c) {
  return std::make_shared<builtin::skill::SkillTool>(c.skill_index, c.user_storage, c.skill_refresher,
                                                     async::system_clock(), c.workspace_root);
}

bool has_skill_refresher(const ToolBuildContext& c) { return c.skill_refresher != nullptr; }

std::shared_ptr<const RuntimeTool> make_refresh_skills_tool(std::string_view, const ToolBuildContext& c) {
  return std::make_shared<builtin::skill::RefreshSkillsTool>(c.skill_refresher);
}

// ImageTask has no readiness check, so this factory must cope with a context that lacks the image
// service.
std::shared_ptr<const RuntimeTool> make_image_task_tool(std::string_view, const ToolBuildContext& c) {
  builtin::image::ImageTaskState state;
  state.workspace_path = c.workspace_root;
  // The conversation id travels in image_text and the run id in optional_image_text; the state's
  // field names tell what the values are used for.
  state.conversation_id = c.image_text;
  state.output_target = c.image_task_record;
  state.run_id = c.optional_image_text;
  // Without an image service, both file members keep their initial values and the tool is still
  // built.
  if (c.image_service) {
    state.file_store = c.image_service->file_store;
    state.file_manager = c.image_service->file_manager;
  }
  state.session_keys = c.cloud;
  // Its own client: image transfers never share settings with another tool's.
  return std::make_shared<builtin::image::ImageTaskTool>(std::move(state), net::HttpClient{});
}

// Each marketplace tool asks anew whether "find-skills" is there.
bool market_search_ready(const ToolBuildContext& c) {
  // find-skills must be available because the search description tells the model to load that
  // skill first. The cloud session is needed for the marketplace client that the factory builds
  // from it.
  return builtin::skill::find_skills_available(c.skill_index, c.user_storage) && c.cloud && c.skill_index;
}

std::shared_ptr<const RuntimeTool> make_skill_market_search_tool(std::string_view,
                                                                 const ToolBuildContext& c) {
  return std::make_shared<builtin::skill::SkillMarketSearchTool>(
      std::make_shared<builtin::skill::CloudMarketplaceClient>(c.cloud), c.skill_index, c.user_storage);
}

// The conditions of market_search_ready plus the install folders. A context with everything except
// marketplace_install can therefore search but not install.
bool market_install_ready(const ToolBuildContext& c) {
  return builtin::skill::find_skills_available(c.skill_index, c.user_storage) && c.cloud && c.skill_index &&
         c.marketplace_install;
}

std::shared_ptr<const RuntimeTool> make_skill_market_install_tool(std::string_view,
                                                                  const ToolBuildContext& c) {
  // Dereferenced without a test, so market_install_ready must have held for this context.
  const MarketplaceInstallDirs& dirs = *c.marketplace_install;
  // The braces are positional: each skills folder is paired with the scope its skills get, and the
  // temporary folder comes last without a scope. Swapping the first two folders would put skills
  // under the wrong scope.
  builtin::skill::MarketInstallRoots roots{{dirs.user_skills_dir, plugin::skill::SkillScope::User},
                                           {dirs.global_skills_dir, plugin::skill::SkillScope::Global},
                                           dirs.tmp_dir};
  return std::make_shared<builtin::skill::SkillMarketInstallTool>(
      std::move(roots), std::make_shared<builtin::skill::CloudMarketplaceClient>(c.cloud), c.skill_index,
      c.user_storage);
}

}  // namespace

ToolDescriptor skill_tool_descriptor() {
  return {.name = "Skill",
          .catalog_entry = &skill_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 4,
          .request_ready = &has_skill_index,
          .make_request_tool = &make_skill_tool,
          .workers = WorkerAccess::Base,
          .agents = {.daily_assistant = 12}};
}

ToolDescriptor refresh_skills_tool_descriptor() {
  // The helper takes its arguments by position: name, entry function, slot 14, readiness check,
  // factory and agent settings.
  return request_scoped_descriptor("RefreshSkills", &refresh_skills_tool_entry, 14, &has_skill_refresher,
                                   &make_refresh_skills_tool, {.daily_assistant = 31});
}

ToolDescriptor image_task_tool_descriptor() {
  // request_ready is left out, which fits a factory that handles a missing image service itself.
  // The path check asks for Read; write access is declared only among the entry's capabilities.
  return {.name = "ImageTask",
          .catalog_entry = &image_task_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 15,
          .make_request_tool = &make_image_task_tool,
          .makes_images = true,
          .path_check = ToolPathCheck{"ImageTask", permissions::PathAccessOp::Read},
          .agents = {.daily_assistant = 32}};
}

ToolDescriptor skill_market_search_tool_descriptor() {
  // described_per_request is set here and for SkillMarketInstall, but for none of the other tools
  // in this group, because only these two are offered case by case.
  return {.name = "SkillMarketSearch",
          .catalog_entry = &skill_market_search_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 16,
          .request_ready = &market_search_ready,
          .make_request_tool = &make_skill_market_search_tool,
          .described_per_request = true,
          .agents = {.daily_assistant = 33}};
}

ToolDescriptor skill_market_install_tool_descriptor() {
  // Pairs the factory with market_install_ready and not with the search check, since only the
  // former covers the install folders that the factory dereferences.
  return {.name = "SkillMarketInstall",
          .catalog_entry = &skill_market_install_tool_entry,
          .scope = ToolScope::RequestScoped,
          .request_scoped_slot = 17,
          .request_ready = &market_install_ready,
          .make_request_tool = &make_skill_market_install_tool,
          .described_per_request = true,
          .agents = {.daily_assistant = 34}};
}

}  // namespace tarvo::runtime::tools
