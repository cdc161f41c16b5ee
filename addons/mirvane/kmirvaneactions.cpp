/*
 * Routes a request to the function that answers it. serve() first looks at the request itself for
 * an HTTP pass-through, then looks the pair up in the static table with find() and calls the
 * handler with a KMirvaneCall built from the request's data, the reply, the store and the
 * configuration watch. names() searches the same table by its C strings, so that the texts handed
 * to serve() can come from the list that routeNames() builds once.
 */
#include "kmirvaneactions.h"

#include "kmirvaneactions_p.h"
#include "kmirvanecall.h"
#include "kmirvanechatactions.h"
#include "kmirvanecommandactions.h"
#include "kmirvanefileactions.h"
#include "kmirvaneinstructionactions.h"
#include "kmirvanepassthrough.h"
#include "kmirvanereply.h"
#include "kmirvanesessionactions.h"
#include "kmirvanetableactions.h"

#include <cstring>
#include <iterator>
#include <vector>

namespace {

using Handler = void (*)(const KMirvaneCall&);

// One row of the table. Several rows may share a handler, such as chat, because the call carries
// the action and the handler can tell the rows apart by it.
struct Route
{
    const char* component;
    const char* action;
    Handler handler; // null: answered by the client itself (stop_completion_msg)
};

using namespace KMirvaneSessionActions;
using namespace KMirvaneChatActions;
using namespace KMirvaneFileActions;
using namespace KMirvaneInstructionActions;
using namespace KMirvaneCommandActions;
using namespace KMirvaneTableActions;

// The one dispatch table: every (component, action) pair of the plug-in and its handler.
const Route routes[] = {
    {"session", "get_chat_session", &getSession},
    {"session", "close_session", &closeSession},
    {"session", "get_user_sess_list", &listSessions},
    {"chat_completion", "send_completion_msg", &chat},
    {"chat_completion", "stop_completion_msg", nullptr},
    {"chat_completion", "paper_formatting", &chat},
    {"chat_completion", "commit_task", &chat},
    {"chat_completion", "send_completion_sht_msg", &chat},
    {"chat_completion", "get_sess_msg_history", &listHistory},
    {"chat_completion", "create_msg_history", &createHistory},
    {"chat_completion", "delete_msg_history", &deleteHistory},
    {"chat_completion", "chat_msg_comment", &feedback},
    {"chat_completion", "chat_sht_feedback", &feedback},
    {"chat_file_completion", "chat_file_create_msg", &createFileSession},
    {"chat_file_completion", "chat_file_chatpdf_msg", &chat},
    {"chat_file_completion", "chat_file_chatdoc_msg", &chat},
    {"chat_file_completion", "chat_file_chatarticle_msg", &chat},
    {"chat_file_completion", "chat_file_chatimage_msg", &chat},
    {"chat_sht_completion", "chat_sht_create_msg", &chat},
    {"chat_sht_completion", "chat_sht_insight_msg", &chat},
    {"instruction_center", "instruction_create", &instructionCreate},
    {"instruction_center", "instruction_edit", &instructionEdit},
    {"instruction_center", "instruction_delete", &instructionDelete},
    {"instruction_center", "instruction_details", &instructionDetails},
    {"instruction_center", "instruction_list", &instructionList},
    {"instruction_center", "instruction_category", &instructionCategory},
    {"instruction_center", "instruction_manager_list", &instructionManagerList},
    {"instruction_center", "instruction_manager_update", &instructionManagerUpdate},
    {"instruction_center", "instruction_composition", &instructionComposition},
    {"instruction_center", "instruction_operation", &instructionOperation},
    {"instruction_center", "instruction_apply", &instructionApply},
    {"command", "get_preset_q_list", &presetQuestions},
    {"command", "get_prompt_tpl_list", &promptTemplates},
    {"command", "get_guess_tpl_list", &guessTemplates},
    {"command", "get_guide_content", &guideContent},
    {"command", "sht_data_structured", &structureTable},
    {"chat_image_completion", "chat_image_generate_create", &imageUnsupported},
    {"chat_image_completion", "chat_image_generate_query", &imageUnsupported},
    {"chat_image_completion", "chat_image_theme_config", &imageThemes},
};

// Scans the table in order and compares both texts exactly, case included. The returned pointer
// refers to the static table, so it stays valid; null means that no row has the pair.
const Route* find(const QString& component, const QString& action)
{
    for (const Route& route : routes) {
        if (component == QLatin1String(route.component) && action == QLatin1String(route.action))
            return &route;
    }
    return nullptr;
}

// The table's texts as QStrings, in the table's order, made once.
struct RouteNames
{
    QString component;
    QString action;
};

// The list is a function-local static, so the first caller builds it and threads that arrive
// meanwhile wait for it. Later calls only read it, which needs no lock.
const std::vector<RouteNames>& routeNames()
{
    static const std::vector<RouteNames> names = [] {
        std::vector<RouteNames> list;
        list.reserve(std::size(routes));
        for (const Route& route : routes)
            list.push_back(
                {QString::fromLatin1(route.component), QString::fromLatin1(route.action)});
        return list;
    }();
    return names;
}

} // namespace

// Finds the row by comparing C strings, so a known pair creates no new text: the assignments share
// the data of the prepared QStrings. Index i serves both routes and the prepared list, which
// therefore must keep the same length and order. A pair that is not in the table is not an error
// here; it is converted and left for serve() to judge.
void KMirvaneActions::names(const char* component, const char* action, QString* componentText,
                            QString* actionText)
{
    const std::vector<RouteNames>& known = routeNames();
    for (std::size_t i = 0; i < std::size(routes); ++i) {
        if (std::strcmp(routes[i].action, action) == 0
            && std::strcmp(routes[i].component, component) == 0) {
            *componentText = known[i].component;
            *actionText = known[i].action;
            return;
        }
    }
    *componentText = QString::fromUtf8(component);
    *actionText = QString::fromUtf8(action);
}

// Takes over the configuration by moving it into the watch, but keeps only a pointer to the store.
// The store must not be null and must outlive this object, since serve() dereferences it for each
// routed call.
KMirvaneActions::KMirvaneActions(KMirvaneConfig config, KMirvaneStore* store)
    : d(std::make_unique<KMirvaneActionsPrivate>())
{
    d->m_store = store;
    d->m_watch = std::make_unique<KMirvaneConfigWatch>(std::move(config));
}

// Defined here rather than in the header because the unique_ptr needs the complete private class
// to delete it.
KMirvaneActions::~KMirvaneActions() = default;

void KMirvaneActions::serve(const QString& component, const QString& action,
                            const QJsonObject& request, const QJsonObject& data,
                            KMirvaneReply& reply)
{
    // The pass-through is tested before the table, so it also takes pairs that the table does not
    // know. "use_http" must be the JSON value true: 1 or the text "true" does not count. With a
    // missing or empty "api_path" the request goes on to the table as usual.
    const QJsonValue apiPath = request.value(QLatin1String("api_path"));
    if (request.value(QLatin1String("use_http")) == QJsonValue(true) && apiPath.isString()
        && !apiPath.toString().isEmpty()) {
        KMirvanePassThrough::run(d->m_watch->current()->config, request, data, reply);
        return;
    }
    const Route* route = find(component, action);
    // A row with a null handler ends the same way as an unknown pair, and the check must come
    // before the call through the pointer below.
    if (!route || !route->handler) {
        reply.fail(
            KMirvaneError::UnknownAction,
            QStringLiteral("the component \"%1\" has no action \"%2\"").arg(component, action));
        return;
    }
    // The call is a temporary holding references to this function's arguments, so a handler may
    // use it only until it returns.
    route->handler(KMirvaneCall{action, data, reply, *d->m_store, *d->m_watch});
}
