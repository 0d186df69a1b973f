#include "panel/ProductionStation.h"

#include "image/PreBurnCheck.h"

bool WriteReport::JudgeUnit(const ItemRows &rows, uint16_t first, const uint8_t *unit, int unitLength,
                            uint8_t *payload, int32_t &payloadLength)
{
    const PreBurnJudgement judgement = CheckUnitForWrite(rows, first, unit, unitLength, payload, payloadLength);
    check = judgement.Refused() ? kCheckConflict : kStepOk;
    if (judgement.Refused())
        refusal = PreBurnConflictMessage(judgement);
    return !judgement.Refused();
}

void WriteReport::NoteFate(WriteFate written)
{
    fate = ReportedFate(written);
    // Asked for and never judged, nor refused for its addresses: the unit
    // could not be read.
    if (fate == Fate::NotSent && check == kStepSkipped && refusal.isEmpty())
        check = kStepFailed;
}

WriteReport::Fate ReportedFate(WriteFate fate)
{
    switch (fate) {
    case WriteFate::NotSent:
        return WriteReport::Fate::NotSent;
    case WriteFate::Acknowledged:
        return WriteReport::Fate::Acknowledged;
    case WriteFate::Refused:
        return WriteReport::Fate::Refused;
    case WriteFate::NoAnswer:
        break;
    }
    return WriteReport::Fate::NoAnswer;
}

