/*
 * Weighs one operation against the stored version of its id; each early return leaves the effect
 * at None.
 */
#include "sync/admission.h"

OpAdmission admitOp(const LiveOp& op, const ElementVersion* stored, AbsentDelete absent) {
    OpAdmission admission;
    admission.known = stored != nullptr;
    admission.absent = absent;
    if (op.id.isEmpty() || op.kind == LiveOp::Kind::Unknown)
        return admission;
    // An id without a record competes against a default ElementVersion.
    if (!versionWins(op.v, op.a, stored ? *stored : ElementVersion()))
        return admission;
    admission.effect =
        op.kind == LiveOp::Kind::Upsert ? OpAdmission::Effect::Upsert : OpAdmission::Effect::Delete;
    return admission;
}
