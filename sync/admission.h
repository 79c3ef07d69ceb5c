#pragma once

#include "sync/livemessages.h"
#include "sync/versionrule.h"

// A delete of an id that the copy of the board taking it does not hold.
enum class AbsentDelete {
    // The service keeps a record only for an id its board held, so that its memory follows the
    // board rather than what anybody sent; a tombstone it already has moves on.
    RecordIfKnown,
    // A client keeps a tombstone for every removal it takes: its copy may lag behind the service's
    // until the next merge, and an older write of that id arriving meanwhile must not bring it back.
    Tombstone,
};

// What one received operation does to a copy of a board. Every copy, the service's and each
// client's, decides by this one step and keeps its records by it, so that they converge.
struct OpAdmission {
    enum class Effect { None, Upsert, Delete };
    // None: the operation loses against the id's record, names no id, or is of an unknown kind.
    Effect effect = Effect::None;
    bool known = false;
    AbsentDelete absent = AbsentDelete::RecordIfKnown;

    // Whether the operation's version becomes the id's record (its version, or its tombstone after
    // a delete), given whether the copy holds the element.
    bool records(bool held) const {
        return effect == Effect::Upsert ||
               (effect == Effect::Delete && (held || known || absent == AbsentDelete::Tombstone));
    }
};

// `stored` is the record of the operation's id, null when the copy has none.
OpAdmission admitOp(const LiveOp& op, const ElementVersion* stored, AbsentDelete absent);
