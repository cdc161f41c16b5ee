#ifndef KMIRVANECOMMANDACTIONS_H
#define KMIRVANECOMMANDACTIONS_H

struct KMirvaneCall;

// The command actions of a front-end's assistant panel: preset questions, prompt templates,
// guessed templates for a selection and the guide text. Canned answers, the same in every
// backend, except that the guide names the default backend.
namespace KMirvaneCommandActions {
void presetQuestions(const KMirvaneCall& call);
void promptTemplates(const KMirvaneCall& call);
void guessTemplates(const KMirvaneCall& call);
void guideContent(const KMirvaneCall& call);
} // namespace KMirvaneCommandActions

#endif // KMIRVANECOMMANDACTIONS_H
