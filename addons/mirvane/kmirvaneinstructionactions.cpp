/*
 * Answers the instruction requests: the fields of the data are checked first, then the store is
 * asked, and its result or failure becomes the reply. Two requests also fill in a template through
 * compose(): instructionComposition() returns the text together with the names still lacking a
 * value, while instructionApply() refuses such a text and otherwise hands it on to the chat
 * actions.
 */
#include "kmirvaneinstructionactions.h"

#include "kmirvanecall.h"
#include "kmirvanechatactions.h"
#include "kmirvanestore.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

// The stored instruction that "id" names; fails the call when there is none.
bool instructionById(const KMirvaneCall& call, qint64* id, QJsonObject* instruction)
{
    KMirvaneFailure failure;
    // The store is asked only when the id could be read, so *id is valid whenever this returns
    // true.
    return call.needId("id", id)
        && call.checkStore(call.store.instruction(*id, instruction, &failure), failure);
}

// Fills {{name}} placeholders (blanks inside the braces allowed) from data's "variables"; its
// "input" fills {{input}}, or is appended when the template has no such placeholder.
QString compose(const QString& content, const QJsonObject& data, QStringList* missing)
{
    // Built once and shared by later calls. Names are ASCII letters, digits and underscores;
    // "{{first name}}" does not match and stays in the text as it is.
    static const QRegularExpression placeholder(
        QStringLiteral("\\{\\{\\s*([A-Za-z0-9_]+)\\s*\\}\\}"));
    QJsonObject variables = data.value(QLatin1String("variables")).toObject();
    const QString input = data.value(QLatin1String("input")).toString();
    // An "input" among the variables wins over the one at the top level.
    if (!input.isEmpty() && !variables.contains(QLatin1String("input")))
        variables.insert(QStringLiteral("input"), input);
    QString out;
    int last = 0;
    bool usedInput = false;
    auto it = placeholder.globalMatch(content);
    // Copies the text between matches and puts a value in place of each match. With "Hi {{name}},
    // {{x}}" and name "Ann", the first match spans 3 to 11 and gives "Hi Ann"; the second adds ",
    // " and, having no value, "{{x}}" itself, with x noted as missing. The matches come from
    // content and not from out, so braces inside a value are not filled in again.
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += content.mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        const QJsonValue value = variables.value(name);
        // Only texts and numbers count as values, an empty text included. A boolean, null, list or
        // object leaves the placeholder standing and its name missing.
        if (value.isString() || value.isDouble()) {
            out += value.isString() ? value.toString() : QString::number(value.toDouble());
            usedInput = usedInput || name == QLatin1String("input");
        } else {
            out += m.captured(0);
            // A name used several times is listed once, in the order of first use.
            if (!missing->contains(name))
                missing->append(name);
        }
        last = m.capturedEnd();
    }
    out += content.mid(last);
    // Keeps the input from being lost when the template has no place for it: "Summarise:" with the
    // input "abc" becomes "Summarise:", a blank line and "abc".
    if (!input.isEmpty() && !usedInput && !content.contains(QLatin1String("{{input")))
        out += QStringLiteral("\n\n") + input;
    return out;
}

} // namespace

namespace KMirvaneInstructionActions {

void instructionCreate(const KMirvaneCall& call)
{
    QString title;
    QString content;
    if (!call.needText("title", &title) || !call.needText("content", &content))
        return;
    KMirvaneFailure failure;
    QJsonObject instruction;
    // title and content were read only to make sure they are there; the store gets the whole data
    // object.
    call.answer(call.store.createInstruction(call.data, &instruction, &failure), failure,
                "instruction", instruction);
}

void instructionEdit(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!call.needId("id", &id))
        return;
    bool any = false;
    for (const char* key : {"title", "content", "category", "description"}) {
        const QJsonValue v = call.data.value(QLatin1String(key));
        // An absent key means no change to that field. An explicit null is not undefined, so it
        // goes on to the check below and is refused.
        if (v.isUndefined())
            continue;
        // Blanks alone do not count as text, except for the description, which may be emptied.
        if (!v.isString()
            || (QLatin1String(key) != QLatin1String("description")
                && v.toString().trimmed().isEmpty())) {
            call.reply.fail(
                KMirvaneError::BadData,
                QStringLiteral("\"%1\" must be a non-empty text").arg(QLatin1String(key)));
            return;
        }
        any = true;
    }
    if (!any) {
        call.reply.fail(
            KMirvaneError::BadData,
            QStringLiteral("give at least one of title, content, category, description"));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject instruction;
    call.answer(call.store.editInstruction(id, call.data, &instruction, &failure), failure,
                "instruction", instruction);
}

void instructionDelete(const KMirvaneCall& call)
{
    qint64 id = 0;
    if (!call.needId("id", &id))
        return;
    KMirvaneFailure failure;
    // JSON numbers are doubles here, which hold whole ids exactly up to 2^53.
    if (call.checkStore(call.store.deleteInstruction(id, &failure), failure))
        call.reply.finish(
            {{QStringLiteral("id"), static_cast<double>(id)}, {QStringLiteral("deleted"), true}});
}

void instructionDetails(const KMirvaneCall& call)
{
    qint64 id = 0;
    QJsonObject instruction;
    if (instructionById(call, &id, &instruction))
        call.reply.finish({{QStringLiteral("instruction"), instruction}});
}

void instructionList(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    // "all" counts as false when it is absent or not a boolean.
    call.answer(call.store.listInstructions(call.text("category"), call.text("query"),
                                            call.data.value(QLatin1String("all")).toBool(), &list,
                                            &failure),
                failure, "instructions", list);
}

void instructionCategory(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray categories;
    call.answer(call.store.instructionCategories(&categories, &failure), failure, "categories",
                categories);
}

void instructionManagerList(const KMirvaneCall& call)
{
    KMirvaneFailure failure;
    QJsonArray list;
    // Empty filters and a fixed true for "all": nothing in the request's data narrows this list.
    call.answer(call.store.listInstructions(QString(), QString(), true, &list, &failure), failure,
                "instructions", list);
}

void instructionManagerUpdate(const KMirvaneCall& call)
{
    const QJsonValue items = call.data.value(QLatin1String("items"));
    if (!items.isArray() || items.toArray().isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("\"items\" must be a non-empty list"));
        return;
    }
    // Every item is checked before the store is called, so a bad third item fails the request
    // before the first two are changed.
    QJsonArray checked;
    for (const QJsonValue& v : items.toArray()) {
        // An entry that is not an object becomes an empty one and so has no id to read.
        QJsonObject item = v.toObject();
        qint64 id = 0;
        if (!KMirvaneCall::readId(item.value(QLatin1String("id")), &id)) {
            call.reply.fail(
                KMirvaneError::BadData,
                QStringLiteral("each item needs an \"id\" that is a positive whole number"));
            return;
        }
        // Written back as a number, so the store sees one form of id whatever readId() accepted.
        item.insert(QStringLiteral("id"), static_cast<double>(id));
        checked.append(item);
    }
    KMirvaneFailure failure;
    int updated = 0;
    call.answer(call.store.updateInstructionManager(checked, &updated, &failure), failure,
                "updated", updated);
}

void instructionComposition(const KMirvaneCall& call)
{
    QString content = call.text("content");
    qint64 id = 0;
    // Content given in the request wins, and "id" is then not even read. It stays 0, which is how
    // the reply below knows to leave it out.
    if (content.isEmpty()) {
        QJsonObject instruction;
        if (!instructionById(call, &id, &instruction))
            return;
        content = instruction.value(QLatin1String("content")).toString();
    }
    QStringList missing;
    const QString prompt = compose(content, call.data, &missing);
    // Missing names are not a failure here: the caller gets the partly filled prompt and the list
    // of what it still lacks.
    QJsonObject piece{{QStringLiteral("prompt"), prompt},
                      {QStringLiteral("missing"), QJsonArray::fromStringList(missing)}};
    if (id)
        piece.insert(QStringLiteral("id"), static_cast<double>(id));
    call.reply.finish(piece);
}

void instructionOperation(const KMirvaneCall& call)
{
    qint64 id = 0;
    QString operation;
    if (!call.needId("id", &id) || !call.needText("operation", &operation))
        return;
    KMirvaneFailure failure;
    QJsonObject instruction;
    // The operation's name is passed on unchecked beyond being present; which names are valid is
    // up to the store.
    call.answer(call.store.instructionOperation(id, operation, &instruction, &failure), failure,
                "instruction", instruction);
}

void instructionApply(const KMirvaneCall& call)
{
    qint64 id = 0;
    QJsonObject instruction;
    if (!instructionById(call, &id, &instruction))
        return;
    QStringList missing;
    const QString prompt =
        compose(instruction.value(QLatin1String("content")).toString(), call.data, &missing);
    // Has to come before the "use" below, so that a refused request is not recorded as a use of
    // the instruction.
    if (!missing.isEmpty()) {
        call.reply.fail(KMirvaneError::BadData,
                        QStringLiteral("the instruction needs values for: %1")
                            .arg(missing.join(QStringLiteral(", "))));
        return;
    }
    KMirvaneFailure failure;
    QJsonObject used;
    // Recorded before the chat starts, so the use stands even when the chat itself fails later.
    // When it cannot be recorded, no chat is started.
    if (!call.checkStore(
            call.store.instructionOperation(id, QStringLiteral("use"), &used, &failure), failure))
        return;
    KMirvaneChatActions::run(call, QString(), prompt, QString(),
                             {{QStringLiteral("instruction_id"), static_cast<double>(id)},
                              {QStringLiteral("prompt"), prompt}},
                             false);
}

} // namespace KMirvaneInstructionActions
