#ifndef KMIRVANELOG_H
#define KMIRVANELOG_H

#include <QLoggingCategory>

// The plug-in's own log category, "mirvane", apart from the module's "pelora.*" categories
// (QT_LOGGING_RULES="mirvane.info=false" silences it). Informational lines say what the
// configuration is and when it changes; every request that ends with an error piece is one
// warning with its code, HTTP status and request id. No line holds an API key.
Q_DECLARE_LOGGING_CATEGORY(lcMirvane)

#endif // KMIRVANELOG_H
