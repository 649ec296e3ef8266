#!/usr/bin/env python3
"""Writes job_kernels/frame/JobTable.inc, the FlareJobs job table, from the library's design text.

Usage: tools/flarejobs-table.py <design markdown> > job_kernels/frame/JobTable.inc

The committed JobTable.inc is the source of truth: this script was used once to draft it from the
job tables of the design text (hash, name, entry kind) together with the externals each job group
is described to use (below). Edit the table by hand from then on; rerunning the script would drop
hand edits.
"""
import re
import sys

EXTERNALS = [
    ("Range", "Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange"),
    ("ThreadCount", "Ovrix.Jobs.LowLevel.Unsafe.JobsUtility::get_ThreadIndexCount"),
    ("Malloc", "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Malloc"),
    ("Free", "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::Free"),
    ("MallocTracked", "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MallocTracked"),
    ("FreeTracked", "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::FreeTracked"),
    ("MemCpyReplicate", "Ovrix.Collections.LowLevel.Unsafe.UnsafeUtility::MemCpyReplicate"),
    ("SharedMemory", "Ovrix.Flare.LowLevel.FlareCompilerService::GetOrCreateSharedMemory"),
    ("RuntimeLog", "Ovrix.Flare.LowLevel.FlareCompilerService::RuntimeLog"),
    ("HalfToFloat", "OvrixEngine.Mathf::HalfToFloat"),
    ("FloatToHalf", "OvrixEngine.Mathf::FloatToHalf"),
    ("GetPosition", "OvrixEngine.Jobs.TransformAccess::GetPosition"),
    ("GetRotation", "OvrixEngine.Jobs.TransformAccess::GetRotation"),
    ("GetLocalScale", "OvrixEngine.Jobs.TransformAccess::GetLocalScale"),
    ("GetLocalToWorld", "OvrixEngine.Jobs.TransformAccess::GetLocalToWorldMatrix"),
    ("SortedToUser", "OvrixEngine.Jobs.TransformAccessArray::GetSortedToUserIndex"),
    ("SortedAccess", "OvrixEngine.Jobs.TransformAccessArray::GetSortedTransformAccess"),
    ("LightProbes", "OvrixEngine.LightProbesQuery::CalculateInterpolatedLightAndOcclusionProbes"),
    ("MatrixRotation", "OvrixEngine.Matrix4x4::GetRotation_Injected"),
    ("OcclusionTest", "OvrixEngine.Rendering.BatchRendererGroup::OcclusionTestAABB_Injected"),
    ("ClassifyImpl", "OvrixEngine.Rendering.GPUDrivenProcessor::ClassifyMaterialsImpl_Injected"),
    ("DeviceType", "OvrixEngine.SystemInfo::GetGraphicsDeviceType"),
    ("Abort", "flare_abort"),
]

# Direct-call entries: their argument lists (the dispatcher forwards exactly these).
DIRECT = {
    "ReturnZeroJob": "Int0", "ReturnOneJob": "Int0",
    "CollectChangedIdsJob": "Void4", "FindRenderersByIdsJob": "Void4",
    "RemoveFromMultiHashMapJob": "Int4", "ClassifyMaterialsJob": "Void5",
    "GetOrAllocateIdsJob": "Int6", "FreeRendererInstancesJob": "Void6",
    "ReleaseDrawBatchesJob": "Void6", "CullingSetupJob": "FloatFloat6",
    "ProcessRendererMaterialsJob": "Bool10", "UpdateInstanceIdsJob": "Bool10",
}

# Externals per group of jobs, in binding order, as the groups' descriptions name them.
GROUP = {
    "6.111": ["Abort", "Range"], "6.112": ["Abort", "Range"], "6.113": ["Abort", "Range"],
    "6.114": ["Abort", "Range"], "6.115": ["Abort", "Range"],
    "7.102": ["Range", "ThreadCount", "MallocTracked", "FreeTracked"],
    "7.103": ["Range"],
    "7.104": ["Range"],
    "7.105": ["Range", "ThreadCount", "MallocTracked", "FreeTracked"],
    "7.106": ["Abort", "Range", "MatrixRotation", "MallocTracked", "FreeTracked"],
    "7.107": ["Abort", "Range", "MallocTracked", "FreeTracked"],
    "7.109": ["Abort", "Range", "LightProbes"],
    "7.110": ["Abort", "Range"],
    "7.111": ["Range", "ThreadCount", "MallocTracked", "FreeTracked", "ClassifyImpl"],
    "7.112": ["Range"],
    "7.113": ["Range"],
    "7.114": ["MallocTracked", "FreeTracked"],
    "7.115": ["Range"],
    "7.136": ["Range", "ThreadCount", "MallocTracked", "FreeTracked"],
    "7.137": ["ThreadCount", "MallocTracked", "FreeTracked", "RuntimeLog", "DeviceType"],
    "7.138": ["Range", "OcclusionTest"],
}
JOB = {
    "HalfToFloatJob": ["Range", "HalfToFloat"], "HalfToFloatFlushJob": ["Range", "HalfToFloat"],
    "FloatToHalfJob": ["Range", "FloatToHalf"],
    "MatMulJob": ["Range", "Malloc"], "ConvJob": ["Range", "Malloc"], "FreeBuffersJob": ["Free"],
    "ReplicateFillJob": ["MemCpyReplicate"],
    "NmsBoxIouJob": ["Abort", "Range"], "NmsSelectedIndicesJob": [],
    "DecalTransformJob": ["Abort", "GetPosition", "GetRotation", "GetLocalScale", "GetLocalToWorld",
                          "SortedToUser", "SortedAccess", "Range"],
    "DecalCullJob": ["Abort"],
    # Only the box kernels rotate by the box matrix; only the box tile kernel and the tile bits
    # take scratch.
    "LightDepthRangeJob": ["Abort", "Range"], "ProbeBoxDepthRangeJob": ["Abort", "Range", "MatrixRotation"],
    "LightZBinJob": ["Abort", "Range"],
    # Map removal, lookups, set adds and list appends: no HashMapTryAdd, so no thread count.
    "FreeRendererInstancesJob": ["MallocTracked", "FreeTracked"],
    "RemoveFromMultiHashMapJob": ["MallocTracked", "FreeTracked"],
    "CollectChangedIdsJob": ["MallocTracked", "FreeTracked"],
    "FindRenderersByIdsJob": ["MallocTracked", "FreeTracked"],
    "LodCrossFadeJob": ["Range"],
    "LodGroupDistanceJob": ["Abort", "Range"], "LodGroupDataJob": ["Abort", "Range"],
    "ReturnZeroJob": [], "ReturnOneJob": [], "EmptyJob": [],
    "MergeSortedRunsJob": ["MallocTracked"], "MergeSortedRunsAltJob": ["MallocTracked"],
    "AllocateCullingOutputJob": ["Malloc"],
    "AddToHashMapJob": ["Range", "ThreadCount"], "AddToTwoHashMapsJob": ["Range", "ThreadCount"],
    "PrefixSumGrowListJob": ["MallocTracked", "FreeTracked"],
    "InstanceHandleToIndexJob": ["Range"],
    "BuildRendererDrawDataJob": ["Range", "MallocTracked", "FreeTracked"],
    "ClassifyMaterialsJob": ["MallocTracked", "FreeTracked", "ClassifyImpl"],
    "ScanRenderersJob": ["Range"],
    "ScatterToBatchesJob": ["Range"], "BucketDrawsByKeyJob": ["MallocTracked", "FreeTracked"],
}
ABORTING_DISPOSE = {"BitArrayDisposeJob", "TextDisposeJob", "RingQueueDisposeJob", "QueueDisposeJob",
                    "HashMapDisposeJob"}


def binds(part, name, kind):
    if name in JOB:
        return JOB[name]
    if part == "7.101":
        if name in ABORTING_DISPOSE:
            return ["Abort", "FreeTracked"]
        if name.startswith("Allocate"):
            return ["MallocTracked"]
        return ["FreeTracked"]
    if part in GROUP:
        names = list(GROUP[part])
        # Only parallel-for jobs ask for work-stealing ranges.
        return names if kind == "Entry" else [n for n in names if n != "Range"]
    return [] if kind == "Single" else ["Range"]


HANDLE_STATICS = {"BitArrayDisposeJob", "ListDisposeJob", "TextDisposeJob", "RingQueueDisposeJob",
                  "QueueDisposeJob", "QueueDataDisposeJob", "HashMapDisposeJob", "BlockListDisposeJob",
                  "BlockListDisposeAltJob", "CullingSetupJob"}
TABLE_GROUPS = {"7.101", "7.102", "7.105", "7.111", "7.114", "7.136", "7.137"}


def statics(part, name):
    # Jobs that reach allocators by handle map the shared custom allocator table; those that also
    # write the handle-0 static into containers set the allocator-handle and thread-count statics.
    if name == "DecalTransformJob":
        return "DecalQuaternion"
    if name in ("ScanRenderersJob", "ClassifyMaterialsJob"):
        return "TableThenHandles"
    if name in HANDLE_STATICS:
        return "HandlesThenTable"
    if part in TABLE_GROUPS and name not in ("ReturnZeroJob", "ReturnOneJob", "EmptyJob", "BucketDrawsByKeyJob"):
        return "Table"
    return "None"


def main():
    part = None
    jobs = {}
    for line in open(sys.argv[1], encoding="utf-8"):
        m = re.match(r"# Part (\d+\.\d+)", line)
        if m:
            part = m.group(1)
        if part in (None, "6.101"):
            continue
        # Jobs introduced in prose: "`Name` (export `hash`)".
        for name, h in re.findall(r"`([A-Za-z0-9]+Job)` \(export `([0-9a-f]{32})`\)", line):
            jobs.setdefault(h, (part, name, "Single" if name == "DecalCullJob" else "Entry"))
        if not line.startswith("|"):
            continue
        hashes = re.findall(r"`([0-9a-f]{32})`", line)
        if not hashes:
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        names = re.findall(r"`([A-Za-z0-9]+Job)`", cells[0])
        assert len(names) == len(hashes), line
        rest = " ".join(cells[2:]).lower()
        for name, h in zip(names, hashes):
            if name in DIRECT:
                kind = DIRECT[name]
            elif re.search(r"\bsingle[- ]run\b", rest):
                kind = "Single"
            else:
                kind = "Entry"
            jobs[h] = (part, name, kind)
    print("// The FlareJobs job table: every job of the library, in ascending order of its hash.")
    print("// FLARE_JOB(hash, name, entry, statics, externals its binder binds, in binding order)")
    print("// entry: Entry (parallel-for JobEntry), Single (single-run JobEntry) or a direct-call form.")
    print("// A binder binds what its body and routines use, flare_abort first where it is bound; a job that")
    print("// calls no external binds flare_abort alone. Jobs whose descriptions do not say that their binder")
    print("// binds flare_abort are listed without it, so fewer rows bind it than the library's jobs do.")
    for h in sorted(jobs):
        part, name, kind = jobs[h]
        b = binds(part, name, kind)
        # Exactly one job binds nothing; a job that calls no external binds flare_abort alone.
        if not b and name != "NmsSelectedIndicesJob":
            b = ["Abort"]
        st = statics(part, name)
        # A statics initialiser calls only externals that its own job's binder binds.
        if st not in ("None", "DecalQuaternion") and "SharedMemory" not in b:
            b = b + ["SharedMemory"]
        if "Handles" in st and "ThreadCount" not in b:
            b = b + ["ThreadCount"]
        print(f'FLARE_JOB("{h}", {name}, {kind}, {st}' + "".join(", " + x for x in b) + ")")
    sys.stderr.write(f"{len(jobs)} jobs\n")


if __name__ == "__main__":
    main()
