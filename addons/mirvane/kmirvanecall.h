#ifndef KMIRVANECALL_H
#define KMIRVANECALL_H

#include "kmirvaneerror.h"
#include "kmirvanereply.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

class KMirvaneConfigWatch;
class KMirvaneStore;

// One request as the action handlers see it: its action and data, the reply that ends it, and
// the client's store and configuration in effect (both owned by the client, which outlives
// every call). Lives on the stack of the worker thread that serves the request.
//
// The readers check one field of the data each; a field that is missing or wrong ends the
// request with bad_data naming it, and the reader returns false so that the handler just
// returns.
struct KMirvaneCall
{
    const QString& action;
    const QJsonObject& data;
    KMirvaneReply& reply;
    KMirvaneStore& store;
    KMirvaneConfigWatch& watch;

    // The text of a field; "" when it is absent or not a text.
    QString text(const char* key) const;
    // A whole, positive id given as a number or as a text of digits.
    static bool readId(const QJsonValue& value, qint64* id);

    bool needId(const char* key, qint64* id) const;
    bool needText(const char* key, QString* value) const;
    // An optional whole number within [min, max]; absent gives fallback.
    bool optionalCount(const char* key, int fallback, int min, int max, int* value) const;
    // An optional text: absent, null and "" give an empty value, any other type is bad_data.
    bool optionalText(const char* key, QString* value) const;
    // An optional flag; absent or null is false.
    bool optionalFlag(const char* key, bool* value) const;
    // The sampling fields ("temperature", "top_p", "max_tokens", "seed", "stop"): given ones go
    // into parameters, those set to null into cleared.
    bool readSampling(QJsonObject* parameters, QStringList* cleared) const;
    // A model named by the data: absent or null give an empty name, anything but a non-empty
    // text is bad_data unless emptyAllowed (a session clears its model with "").
    bool readModel(bool emptyAllowed, QString* model) const;

    // Fails the request with failure unless ok; returns ok.
    bool checkStore(bool ok, const KMirvaneFailure& failure) const;
    // Finishes with {key: value} when the store call succeeded, else fails with its failure.
    // value and failure are bound by reference, so they are read only after the store call
    // filled them.
    template <typename Value>
    void answer(bool ok, const KMirvaneFailure& failure, const char* key, const Value& value) const
    {
        if (checkStore(ok, failure))
            reply.finish({{QString::fromLatin1(key), value}});
    }

    // Ends the request with bad_data and message; returns false.
    bool badData(const QString& message) const;
};

#endif // KMIRVANECALL_H
