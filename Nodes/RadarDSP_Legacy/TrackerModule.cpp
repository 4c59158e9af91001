/*
 * Runs one tracker frame over the per-map cluster lists. Update drops clusters outside the
 * configured speed and range windows. For each active track it then gathers candidate clusters
 * around the best node and runs the trellis step, the id hack, cluster sharing and deletion. After
 * that it scores, sorts and caps the tracks by status, turns the clusters that are left into seeds
 * for new tracks, readmits overflow tracks by score and gives unheld clusters back to the pool.
 * Configure must run before Update to size every working vector. The vectors scores and
 * overflowTracks, and the trellis's shared-id set, carry state between these steps within a frame.
 */
#include "Nodes/RadarDSP_Legacy/TrackerModule.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Common/Log.hpp"
#include "Core/CorvaneExceptions.hpp"

// Sums in 64 bits and clamps into int32, so large entries saturate instead of wrapping; for
// example {INT32_MAX, 1} gives INT32_MAX.
void TrackerModule::SumTrackCapacity() {
  int64_t sum = 0;
  for (int32_t v : MaxTracksVec) sum += v;
  trackCapacity = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

void TrackerModule::Configure(uint32_t listCount, float /*unused*/, int32_t maxClusters) {
  // A track has two cluster slots per list, so more crude candidates per list than that could not
  // be held.
  if (MaxCrudeDets2Trellis < 0 || MaxCrudeDets2Trellis > static_cast<int32_t>(kTrackClustersPerList))
    Quillon::Corvane::ThrowFlowConfigurationError(
        "Tracker.MaxCrudeDets2Trellis = " + std::to_string(MaxCrudeDets2Trellis) + " is out of range: need 0..2");
  if (trellis != nullptr) trellis->CheckLimits();
  if (listCount != kTrackClusterLists)
    Quillon::Corvane::ThrowFlowConfigurationError("tracker needs " + std::to_string(kTrackClusterLists) +
                                                  " cluster lists, got " + std::to_string(listCount));

  lastTrackId = 0;
  RdListCount = listCount;
  // Negative capacities count as zero here and below.
  const std::size_t tracks = static_cast<std::size_t>(std::max(trackCapacity, 0));
  const std::size_t poolClusters =
      clusterPool != nullptr ? static_cast<std::size_t>(std::max(clusterPool->capacity, 0)) : 0;
  // The seed vectors must hold the larger of the configured cluster maximum and the pool's
  // capacity.
  const std::size_t clusters = std::max(static_cast<std::size_t>(std::max(maxClusters, 0)), poolClusters);
  const std::size_t perList = static_cast<std::size_t>(MaxCrudeDets2Trellis);

  sortScratch.reserve(tracks);
  candidates.resize(listCount);
  for (auto& c : candidates) c.reserve(perList);
  candidateScores.reserve(perList);
  // A track can end twice in one frame (id hack, then deletion); drops add at most one each.
  deadTrackIds.reserve(3 * tracks + 1);
  keptTracks.reserve(tracks);
  overflowTracks.reserve(tracks);
  seeds.reserve(clusters);
  seedLists_.reserve(clusters);
  seedModes_.reserve(clusters);
  // Sized from the larger of the track and cluster capacities: a recorded frame can carry more
  // clusters than the maps' configured maxima.
  scores.assign(std::max(tracks, clusters), 0.0f);
  IDVec.reserve(tracks);
  PriorityVec.reserve(tracks);

  if (trellis != nullptr) {
    trellis->SetLayout(2, 1, MaxCrudeDets2Trellis);
    trellis->Reset();
    // At least two shared ids per track; a larger existing capacity is kept.
    trellis->sharedClusterCapacity = std::max(trellis->sharedClusterCapacity, 2 * tracks);
    trellis->sharedClusterIds.reserve(trellis->sharedClusterCapacity);
  }
}

// Each active track lets its clusters go with no guard and returns to the track pool. next is
// saved first because unlinking clears the links. Swapping with empty vectors frees their memory,
// which clear would not.
void TrackerModule::Release() {
  for (TrackRecord* t = activeTracks.head; t != nullptr;) {
    TrackRecord* next = t->next;
    t->Release();
    TrackListUnlink(activeTracks, t);
    if (trackPool != nullptr) TrackPoolGiveBack(*trackPool, t);
    t = next;
  }
  std::vector<TrackRecord*>().swap(sortScratch);
  std::vector<std::vector<Cluster*>>().swap(candidates);
  std::vector<float>().swap(candidateScores);
  std::vector<float>().swap(scores);
  std::vector<TrackRecord*>().swap(keptTracks);
  std::vector<TrackRecord*>().swap(overflowTracks);
  std::vector<Cluster*>().swap(seeds);
  std::vector<uint8_t>().swap(seedLists_);
  std::vector<uint32_t>().swap(seedModes_);
  if (trellis != nullptr) trellis->Release();
}

// The map index picks the window row, with 0 when there is no config, and indices outside 0..2 are
// dropped. Absolute speed and range must lie inside the inclusive [min, max] of that row, so an
// all-zero row passes only clusters with zero speed and zero range. Dropped clusters go straight
// to the pool, so clusterPool must be set.
void TrackerModule::PreFilter(ClusterList& list) {
  for (Cluster* c = list.head; c != nullptr;) {
    Cluster* next = c->next;
    const int32_t row = c->config != nullptr ? c->config->mapIndex : 0;
    bool drop = row < 0 || row >= 3;
    if (!drop) {
      const float s = std::fabs(c->GetRadialSpeed());
      const float d = std::fabs(c->range);
      drop = s < MinMaxAbsRadSpeed[row][0] || s > MinMaxAbsRadSpeed[row][1] || d < MinMaxRange[row][0] ||
             d > MinMaxRange[row][1];
    }
    if (drop) {
      ClusterListUnlink(list, c);
      ClusterPoolGiveBack(*clusterPool, c);
    }
    c = next;
  }
}

// Lomuto partition on the last key: keys not above the pivot move left, the left part recurses and
// the loop continues on the right part. Example: keys {3,1,2} with pivot 2 give {1,3,2}, then the
// final swap gives {1,2,3}.
void TrackerModule::QuickSortAscending(std::vector<Cluster*>& items, std::vector<float>& keys, int64_t lo, int64_t hi) {
  while (lo < hi) {
    const float pivot = keys[static_cast<std::size_t>(hi)];
    int64_t i = lo;
    for (int64_t j = lo; j < hi; ++j) {
      if (!(keys[static_cast<std::size_t>(j)] > pivot)) {
        std::swap(keys[static_cast<std::size_t>(i)], keys[static_cast<std::size_t>(j)]);
        std::swap(items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(j)]);
        ++i;
      }
    }
    std::swap(keys[static_cast<std::size_t>(i)], keys[static_cast<std::size_t>(hi)]);
    std::swap(items[static_cast<std::size_t>(i)], items[static_cast<std::size_t>(hi)]);
    QuickSortAscending(items, keys, lo, i - 1);
    lo = i + 1;
  }
}

// Both outputs are cleared on entry, so an early return leaves an empty candidate list.
// candidateScores is shared by all lists and holds only the scores from the latest call.
// Unassociated tracks gate with the initial thresholds, and the threshold row is chosen by list
// index.
void TrackerModule::CrudeAssociate(const TrackRecord& track, std::size_t listIndex, ClusterList& list, double time) {
  std::vector<Cluster*>& out = candidates.at(listIndex);
  out.clear();
  candidateScores.clear();
  const auto& thresholds = track.status == TrackStatus::Unassociated ? Crude_InitThresholds : Crude_Thresholds;
  const float R = thresholds.at(listIndex)[0];
  const float V = thresholds.at(listIndex)[1];
  const TrellisNode& best = track.Node(track.bestNode);
  if (!best.active || MaxCrudeDets2Trellis <= 0) return;
  const std::size_t limit = static_cast<std::size_t>(MaxCrudeDets2Trellis);
  const float rb = best.state[0];
  const float vb = best.state[1];
  // The frame time is rounded to float before the elapsed time since the track's last update is
  // taken in double.
  const float dt = static_cast<float>(static_cast<double>(static_cast<float>(time)) - track.lastUpdateTime);
  // at() throws for a status beyond the per-detection table.
  const int32_t maxHolders = MaxTracksPerDetection.at(track.status);
  const auto& shared = trellis->sharedClusterIds;

  float worst = FLT_MIN;
  std::size_t worstIndex = 0;
  for (Cluster* c = list.head; c != nullptr; c = c->next) {
    // The holder count is one byte: a cluster with 255 holders takes no more, shared or not.
    if (c->flag == UINT8_MAX) continue;
    // A cluster passes while fewer tracks hold it than this status allows, or when its id is in
    // the shared set.
    if (!(static_cast<int32_t>(c->flag) < maxHolders || shared.contains(static_cast<uint32_t>(c->id)))) continue;
    const float v = c->GetRadialSpeed();
    const float dv = std::fabs(v - vb);
    if (dv > V) continue;
    // The cluster range is moved back by speed times elapsed time and then compared with the best
    // node's range. Example: range 10.5, speed 1 and dt 0.5 give 10.0, so dr is 0 against rb 10.
    const float dr = std::fabs(std::fabs(c->range - v * dt) - rb);
    if (dr > R) continue;
    // The larger of the two variance-normalised squared errors. Example: dv 0.1 with variance 0.01
    // gives 1, and dr 0.2 with variance 0.04 gives 1, so the score is 1.
    const float score = std::max(dv * dv / c->GetSpeedVariance(), dr * dr / c->rangeVariance);
    // Up to `limit` entries are kept. Once the list is full, a better score replaces the current
    // worst, and a rescan finds the new worst.
    if (out.size() < limit) {
      out.push_back(c);
      candidateScores.push_back(score);
      if (score > worst) {
        worst = score;
        worstIndex = out.size() - 1;
      }
    } else if (score < candidateScores[worstIndex]) {
      out[worstIndex] = c;
      candidateScores[worstIndex] = score;
      worstIndex = 0;
      for (std::size_t k = 1; k < out.size(); ++k)
        if (candidateScores[k] > candidateScores[worstIndex]) worstIndex = k;
      worst = candidateScores[worstIndex];
    }
  }
  // Ascending order puts the best (smallest) score first.
  if (out.size() > 1) QuickSortAscending(out, candidateScores, 0, static_cast<int64_t>(out.size()) - 1);
}

// The base weight is chosen by motion mode, and weights 3..5 add range, radial speed and
// power/noise terms only when positive. Example: weight 1 with max range 100 and range 50 adds
// 1.5.
float TrackerModule::SeedScore(Cluster& c, uint32_t mode) const {
  const auto& w = TrackSortWeightUnAssoc;
  float score = w.at(mode);
  if (w.at(3) > 0.0f) score += ScoreTerm(c.range, w[3], TrackSortMaxRange);
  if (w.at(4) > 0.0f) score += ScoreTerm(c.GetRadialSpeed(), w[4], TrackSortMaxRadSpeed);
  if (w.at(5) > 0.0f) score += ScoreTerm(c.power / c.noise, w[5], TrackSortMaxSNR);
  return score;
}

float TrackerModule::TrackScore(const TrackRecord& track) const {
  // Any status other than Tentative uses the established weights.
  const auto& w = track.status == TrackStatus::Tentative ? TrackSortWeightTent : TrackSortWeightEstab;
  const TrellisNode& best = track.Node(track.bestNode);
  float snr = 0.0f;
  // SNR comes from the cluster behind the best node. Slot k is the node's group minus the miss
  // groups, in list 0 for mode 0 and list 1 otherwise. Example: bestNode 4 with one miss group
  // reads list 1, slot 0.
  if (IsDetectionNode(NodeLayout, track.bestNode)) {
    const int64_t k = static_cast<int64_t>(track.bestNode / 3) - NodeLayout.missGroups;
    Cluster* c = k >= 0 ? track.GetCluster(track.bestNode % 3 == 0 ? 0 : 1, static_cast<std::size_t>(k)) : nullptr;
    if (c != nullptr) snr = c->power / c->noise;
  }
  // The base weight follows the locked node's mode, not the best node's.
  float score = w.at(track.lockedNode % 3);
  if (w.at(3) > 0.0f) score += ScoreTerm(best.state[0], w[3], TrackSortMaxRange);
  if (w.at(4) > 0.0f) score += ScoreTerm(best.state[1], w[4], TrackSortMaxRadSpeed);
  if (w.at(5) > 0.0f) score += ScoreTerm(snr, w[5], TrackSortMaxSNR);
  if (w.at(6) > 0.0f) score += ScoreTerm(best.accLLR, w[6], TrackSortMaxAccLLR);
  return score;
}

// Ranks the list by sortScore, largest first. The bubble sort is stable, so equal scores keep
// their list order. The list is rebuilt from scratch so that the count and links start empty.
void TrackerModule::SortTrackList(TrackList& list) {
  if (list.count < 2) return;
  sortScratch.clear();
  for (TrackRecord* t = list.head; t != nullptr; t = t->next) sortScratch.push_back(t);
  const std::size_t n = sortScratch.size();
  if (scores.size() < n) scores.resize(n);
  for (std::size_t i = 0; i < n; ++i) scores[i] = sortScratch[i]->sortScore;
  BubbleSortDescending(sortScratch, scores, n);
  list = TrackList{};
  for (TrackRecord* t : sortScratch) TrackListAppend(list, t);
  sortScratch.clear();
}

// A track whose id is in IDVec gets the matching priority added to its sortScore. Both vectors are
// cleared afterwards, so priorities last for one frame.
void TrackerModule::ApplyPriorities() {
  if (IDVec.empty()) {
    PriorityVec.clear();
    return;
  }
  bool shortPriorities = false;
  for (TrackRecord* t = activeTracks.head; t != nullptr; t = t->next) {
    const auto it = std::find(IDVec.begin(), IDVec.end(), static_cast<uint32_t>(t->trackId));
    if (it == IDVec.end()) continue;
    const std::size_t index = static_cast<std::size_t>(it - IDVec.begin());
    if (index < PriorityVec.size())
      t->sortScore += PriorityVec[index];
    else
      shortPriorities = true;
  }
  if (shortPriorities || PriorityVec.size() < IDVec.size()) {
    CVLOG(Quillon::LogLevel::Warning) << "TrackSort: PriorityVec holds " << PriorityVec.size() << " values for "
                                      << IDVec.size() << " ids; priorities added only where both have an entry";
  }
  IDVec.clear();
  PriorityVec.clear();
}

// Walks the sorted list and counts the tracks of each status. Once a count passes MaxTracksVec for
// that status, later tracks go to overflowTracks. Example: a limit of 2 for Tentative overflows
// the third and later tentative tracks. Statuses above Established throw.
void TrackerModule::LimitTracks() {
  int32_t counters[3] = {0, 0, 0};
  keptTracks.clear();
  for (TrackRecord* t = activeTracks.head; t != nullptr;) {
    TrackRecord* next = t->next;
    if (t->status > TrackStatus::Established) throw std::out_of_range("invalid vector subscript");
    const int32_t count = ++counters[t->status];
    // Links are cleared because every record is appended again or held in a vector.
    t->prev = t->next = nullptr;
    if (count > MaxTracksVec.at(t->status))
      overflowTracks.push_back(t);
    else
      keptTracks.push_back(t);
    t = next;
  }
  activeTracks = TrackList{};
  for (TrackRecord* t : keptTracks) TrackListAppend(activeTracks, t);
  keptTracks.clear();
  std::fill(scores.begin(), scores.end(), 0.0f);
}

// Only established tracks holding at least two clusters, and only while the shared set has room.
// Mode j reads list 0 when j is 0 and list 1 otherwise. Slot k counts only when node j + 3 x
// (missGroups + k) is active. The first mode with two or more such clusters adds their ids and
// ends the search.
void TrackerModule::ShareClusters(const TrackRecord& track) {
  auto& shared = trellis->sharedClusterIds;
  const std::size_t capacity = trellis->sharedClusterCapacity;
  if (track.status != TrackStatus::Established || track.TotalClusterCount() <= 1 || shared.size() >= capacity) return;
  const int32_t missGroups = trellis->missGroups;
  for (uint32_t j = 0; j < 3; ++j) {
    const std::size_t L = j == 0 ? 0 : 1;
    uint32_t ids[kTrackClustersPerList];
    std::size_t n = 0;
    for (std::size_t k = 0; k < track.ClusterCount(L); ++k) {
      const int64_t node = j + 3 * (static_cast<int64_t>(missGroups) + static_cast<int64_t>(k));
      if (node >= 0 && node < static_cast<int64_t>(kTrackNodeCount) && track.nodes[node].active)
        ids[n++] = static_cast<uint32_t>(track.GetCluster(L, k)->id);
    }
    if (n >= 2) {
      for (std::size_t i = 0; i < n && shared.size() < capacity; ++i) shared.insert(ids[i]);
      return;
    }
  }
}

// next is saved by the caller, because this unlinks the track and gives it back to the pool.
void TrackerModule::DeleteTrack(TrackRecord* track, std::vector<ClusterList>& lists) {
  // The track's clusters of this frame leave the frame lists with it.
  for (std::size_t j = 0; j < kTrackClusterLists; ++j)
    for (std::size_t k = 0; k < track->ClusterCount(j); ++k) {
      Cluster* held = track->GetCluster(j, k);
      for (ClusterList& list : lists)
        if (ClusterListContains(list, held)) {
          ClusterListUnlink(list, held);
          break;
        }
    }
  // Released with the trellis as guard after the clusters have left the frame lists.
  deadTrackIds.push_back(track->trackId);
  track->Release(trellis);
  TrackListUnlink(activeTracks, track);
  TrackPoolGiveBack(*trackPool, track);
}

// Empties every list into the seed vectors and records each seed's list, mode and score. A stable
// descending bubble sort follows, then each seed goes back to its own list, so every list ends in
// score order.
void TrackerModule::CollectSeeds(std::vector<ClusterList>& lists) {
  seeds.clear();
  seedLists_.clear();
  seedModes_.clear();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ClusterList& list = lists[i];
    while (list.head != nullptr) {
      Cluster* c = list.head;
      ClusterListUnlink(list, c);
      seeds.push_back(c);
      seedLists_.push_back(static_cast<uint8_t>(i));
    }
  }
  const std::size_t n = seeds.size();
  if (scores.size() < n) scores.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Cluster* c = seeds[i];
    const uint32_t mode = trellis->ModeForSpeed(c->GetRadialSpeed(), c->config != nullptr ? c->config->mapIndex : 0);
    seedModes_.push_back(mode);
    scores[i] = SeedScore(*c, mode);
  }
  // Seeds, their lists and modes move together: sort an index permutation by the scores.
  std::size_t end = n;
  while (end > 1) {
    std::size_t lastSwap = 0;
    for (std::size_t i = 1; i < end; ++i) {
      if (scores[i] > scores[i - 1]) {
        std::swap(scores[i], scores[i - 1]);
        std::swap(seeds[i], seeds[i - 1]);
        std::swap(seedLists_[i], seedLists_[i - 1]);
        std::swap(seedModes_[i], seedModes_[i - 1]);
        lastSwap = i;
      }
    }
    end = lastSwap;
  }
  for (std::size_t i = 0; i < n; ++i) ClusterListAppend(lists[seedLists_[i]], seeds[i]);
}

// excess is how far a full quota of new unassociated tracks would go past capacity. That many
// overflow tracks, bounded by the seed count, are dropped from the back of overflowTracks.
// Example: capacity 10, quota 3, 2 overflow and 8 active give an excess of 3, which drops both
// overflow tracks.
void TrackerModule::CreateTracks(std::vector<ClusterList>& lists, double time, DopplerPowerProfile& profile) {
  const std::size_t n = seeds.size();
  const int64_t maxUnassociated = MaxTracksVec.at(0);
  const int64_t excess =
      maxUnassociated + static_cast<int64_t>(overflowTracks.size()) + activeTracks.count - trackCapacity;
  const std::size_t drop =
      static_cast<std::size_t>(std::min<int64_t>(std::max<int64_t>(excess, 0), static_cast<int64_t>(n)));
  for (std::size_t i = 0; i < drop && !overflowTracks.empty(); ++i) {
    TrackRecord* t = overflowTracks.back();
    overflowTracks.pop_back();
    t->ReleaseClusters(trellis);
    // Together with ReleaseClusters this matches what Release does.
    t->activeNodeCount = 0;
    deadTrackIds.push_back(t->trackId);
    TrackPoolGiveBack(*trackPool, t);
  }

  // Overflow tracks still count against capacity until Readmit.
  int64_t room = static_cast<int64_t>(trackCapacity) - static_cast<int64_t>(overflowTracks.size()) - activeTracks.count;
  int64_t created = 0;
  const int32_t seedNode = 3 * trellis->missGroups;
  for (std::size_t i = 0; i < n && room > 0; ++i) {
    Cluster* seed = seeds[i];
    // A seed that already has 255 holders cannot be held again.
    if (seed->flag == UINT8_MAX) continue;
    // lists[1] is needed by the walk test.
    if (lists.size() < kTrackClusterLists) throw std::out_of_range("invalid vector subscript");
    TrackRecord* t = TrackPoolTake(*trackPool);
    // Creation stops when the track pool is empty.
    if (t == nullptr) break;
    t->InitNew(++lastTrackId, clusterPool);
    t->MarkUpdated(time, static_cast<uint32_t>(frameCounter));
    t->AddCluster(seed, static_cast<uint32_t>(frameCounter));
    const uint32_t mode = seedModes_[i];
    // The start node is in the first group after the miss groups. Example: one miss group and mode
    // 2 give node 5.
    const uint32_t node = static_cast<uint32_t>(seedNode) + mode;
    t->ActivateNode(node);
    t->bestNode = t->lockedNode = node;
    TrellisNode& start = t->Node(node);
    start.lastDetectionFrame = frameCounter;
    start.state[0] = seed->range;
    start.state[1] = seed->GetRadialSpeed();
    start.state[2] = 0.0f;
    // Diagonal covariance: range variance at [0], speed variance at [4], and zero for
    // acceleration.
    for (float& v : start.covariance) v = 0.0f;
    start.covariance[0] = seed->rangeVariance;
    start.covariance[4] = seed->GetSpeedVariance();
    t->sortScore = scores[i];
    t->SetStatus(trellis->statusLogic->Decide(*t, static_cast<uint32_t>(frameCounter)));
    t->trellisState = TrellisStateCode(mode, mode, TrackStatus::Unassociated);
    if (trellis->walkTest != nullptr || trellis->walkTestInit != nullptr)
      WalkTest::Step(*t, trellis->WalkTestFor(), lists[1], profile, trellis->layout);
    ++created;
    // Only the first quota of new tracks goes active; the rest wait in overflow for Readmit.
    if (created > maxUnassociated)
      overflowTracks.push_back(t);
    else
      TrackListAppend(activeTracks, t);
    --room;
    // The seed leaves its frame list so that the end of the frame does not return it to the pool.
    ClusterListUnlink(lists[seedLists_[i]], seed);
  }
}

// Overflow tracks, including new ones, are ranked by score, and only as many as the free capacity
// allows join the active list. The rest are released and returned. Example: capacity 10 with 9
// active admits the best one.
void TrackerModule::Readmit() {
  const std::size_t n = overflowTracks.size();
  if (scores.size() < n) scores.resize(n);
  for (std::size_t i = 0; i < n; ++i) scores[i] = overflowTracks[i]->sortScore;
  BubbleSortDescending(overflowTracks, scores, n);
  const int64_t room = std::max<int64_t>(0, static_cast<int64_t>(trackCapacity) - activeTracks.count);
  const std::size_t admitted = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), room));
  for (std::size_t i = 0; i < n; ++i) {
    TrackRecord* t = overflowTracks[i];
    if (i < admitted) {
      TrackListAppend(activeTracks, t);
    } else {
      t->Release(trellis);
      TrackPoolGiveBack(*trackPool, t);
    }
  }
  overflowTracks.clear();
}

void TrackerModule::Update(std::vector<ClusterList>& lists, double time, DopplerPowerProfile& profile) {
  // With tracking off every cluster goes back to the pool, and the frame counter does not advance.
  if (EnableTracking == 0) {
    for (ClusterList& list : lists)
      while (list.head != nullptr) {
        Cluster* c = list.head;
        ClusterListUnlink(list, c);
        ClusterPoolGiveBack(*clusterPool, c);
      }
    return;
  }
  // After Update, deadTrackIds holds only the ids ended during this frame.
  deadTrackIds.clear();
  for (ClusterList& list : lists) PreFilter(list);

  trellis->SetFrameLists(&lists);
  // The guard clears the trellis's pointer to the lists on every exit, including exceptions.
  struct FrameListsReset {
    TrellisModule* trellis;
    ~FrameListsReset() { trellis->SetFrameLists(nullptr); }
  } resetFrameLists{trellis};

  const std::size_t associated = std::min<std::size_t>({RdListCount, lists.size(), candidates.size()});
  for (TrackRecord* t = activeTracks.head; t != nullptr;) {
    TrackRecord* next = t->next;
    // Throws before any list is used when fewer than two lists arrive, because the trellis step
    // reads lists[1].
    if (lists.size() < kTrackClusterLists) throw std::out_of_range("invalid vector subscript");
    for (std::size_t i = 0; i < associated; ++i) CrudeAssociate(*t, i, lists[i], time);
    const uint32_t before = t->lockedNode % 3;
    trellis->UpdateTrack(time, frameCounter, *t, candidates, lists[1], profile);

    // The counter starts when the locked mode leaves 2 and counts the frames spent outside it.
    // Reaching HackTimeout gives the track a new id and records the old one as dead. Example: with
    // a timeout of 3, the rename happens on the third frame after leaving. A return to mode 2
    // stops the counter.
    if (HackEnabled != 0) {
      const uint32_t now = t->lockedNode % 3;
      if (now == 2) {
        t->idHackCounter = -1;
      } else if (before == 2) {
        t->idHackCounter = 0;
      } else if (t->idHackCounter >= 0) {
        ++t->idHackCounter;
        if (HackTimeout <= t->idHackCounter) {
          deadTrackIds.push_back(t->trackId);
          t->trackId = ++lastTrackId;
          t->idHackCounter = -1;
        }
      }
    }
    ShareClusters(*t);
    if (t->status == TrackStatus::Deleted) DeleteTrack(t, lists);
    t = next;
  }

  // Held clusters leave the lists; shared ones stay available to new tracks.
  const auto& shared = trellis->sharedClusterIds;
  for (ClusterList& list : lists)
    for (Cluster* c = list.head; c != nullptr;) {
      Cluster* next = c->next;
      if (c->flag != 0 && !shared.contains(static_cast<uint32_t>(c->id))) ClusterListUnlink(list, c);
      c = next;
    }

  // Unassociated tracks keep the score they were given at creation.
  for (TrackRecord* t = activeTracks.head; t != nullptr; t = t->next)
    if (t->status == TrackStatus::Tentative || t->status == TrackStatus::Established) t->sortScore = TrackScore(*t);
  // Priorities are added before the sort, so they change both ranking and limits.
  ApplyPriorities();
  SortTrackList(activeTracks);
  LimitTracks();

  CollectSeeds(lists);
  CreateTracks(lists, time, profile);
  Readmit();

  // With no lists there is nothing to return, but the shared set is still cleared and the frame is
  // still counted.
  if (lists.empty()) {
    trellis->sharedClusterIds.clear();
    SortTrackList(activeTracks);
    seeds.clear();
    ++frameCounter;
    lastUpdateTime = time;
    return;
  }
  // Everything left goes back through list 0, shared clusters exactly once.
  for (std::size_t i = 1; i < lists.size(); ++i) ClusterListSplice(lists[0], lists[i]);
  // After the splice, shared clusters that tracks hold are unlinked so they stay out of the pool.
  for (Cluster* c = lists[0].head; c != nullptr;) {
    Cluster* next = c->next;
    if (c->flag != 0 && trellis->sharedClusterIds.contains(static_cast<uint32_t>(c->id)))
      ClusterListUnlink(lists[0], c);
    c = next;
  }
  trellis->sharedClusterIds.clear();

  // Created and readmitted tracks were appended at the tail, so the list is sorted again.
  SortTrackList(activeTracks);

  // Every cluster still listed, such as unused seeds, goes back to the pool.
  while (lists[0].head != nullptr) {
    Cluster* c = lists[0].head;
    ClusterListUnlink(lists[0], c);
    ClusterPoolGiveBack(*clusterPool, c);
  }
  seeds.clear();
  ++frameCounter;
  lastUpdateTime = time;
}
