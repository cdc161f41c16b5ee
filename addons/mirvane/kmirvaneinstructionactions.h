#ifndef KMIRVANEINSTRUCTIONACTIONS_H
#define KMIRVANEINSTRUCTIONACTIONS_H

struct KMirvaneCall;

// The instruction center: stored prompt templates with {{placeholders}}, their management, and
// instruction_apply, which fills one in and runs it as a chat turn.
namespace KMirvaneInstructionActions {
void instructionCreate(const KMirvaneCall& call);
void instructionEdit(const KMirvaneCall& call);
void instructionDelete(const KMirvaneCall& call);
void instructionDetails(const KMirvaneCall& call);
void instructionList(const KMirvaneCall& call);
void instructionCategory(const KMirvaneCall& call);
void instructionManagerList(const KMirvaneCall& call);
void instructionManagerUpdate(const KMirvaneCall& call);
void instructionComposition(const KMirvaneCall& call);
void instructionOperation(const KMirvaneCall& call);
void instructionApply(const KMirvaneCall& call);
} // namespace KMirvaneInstructionActions

#endif // KMIRVANEINSTRUCTIONACTIONS_H
