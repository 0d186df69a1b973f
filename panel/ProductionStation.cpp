#include "panel/ProductionStation.h"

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

QString RecordStep(const RecordOutcome &record)
{
    switch (record.status) {
    case RecordOutcome::Recorded:
        return kStepOk;
    case RecordOutcome::Failed:
        return kStepFailed;
    case RecordOutcome::NothingToRecord:
        break;
    }
    return kStepSkipped;
}
