// The pipeline of the simulated device: shaders, states, bindings, context state objects and Draw,
// which runs the bound vertex and pixel shaders through the SPIR-V executor and rasterises
// triangles into the bound render target.
// Leaves out: input layouts and vertex or index buffers (vertices come from SV_VertexID only),
// blending, depth and stencil (the render target takes the pixel shader's colour), scissors,
// clipping against the near and far planes (triangles with a vertex behind the eye are skipped),
// multisampling, render targets beyond slot 0, and draws of more than 2^20 vertices (refused).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "resources.h"
#include "spirv_exec.h"

using namespace wincompat::d3d11;

namespace {

// Checks the blob before allocating anything: the header must carry the right magic and stage, and
// the length must equal the header plus four bytes per word. The parsed program is checked for its
// stage again, since the header alone could disagree with the code. The output pointer is nulled
// first, so a refusal leaves it null.
template <typename Shader, typename Iface>
HRESULT MakeShader(Device* device, const void* code, SIZE_T length, ShaderStage stage, Iface** out) {
  if (out) *out = nullptr;
  if (!code || length < sizeof(ShaderBlobHeader)) return E_INVALIDARG;
  ShaderBlobHeader h;
  // Copied out rather than read through a cast, because the caller's bytecode pointer need not be
  // aligned for the header or for 32-bit words.
  memcpy(&h, code, sizeof h);
  if (h.magic != ShaderBlobHeader::kMagic || h.stage != (uint32_t)stage ||
      length != sizeof h + (SIZE_T)h.words * 4) {
    return E_INVALIDARG;
  }
  std::vector<uint32_t> words(h.words);
  memcpy(words.data(), static_cast<const BYTE*>(code) + sizeof h, (size_t)h.words * 4);
  std::string why;
  auto program = ShaderProgram::Parse(words.data(), words.size(), &why);
  if (!program || program->Stage() != stage) return E_INVALIDARG;
  // With no output pointer the call is validation only: S_FALSE says the arguments would have
  // worked, and no object is made. The rasterizer and sampler calls below follow the same
  // convention.
  if (!out) return S_FALSE;
  *out = new Shader(device, std::move(program));
  return S_OK;
}

// Sets a run of slots and silently drops what falls past the end: start 14 with count 4 in a table
// of 16 writes slots 14 and 15 only. A null array unbinds the run. Slots outside the run keep
// their bindings, and the ComPtr assignment takes and releases the references. Callers hold the
// context's lock.
template <typename T>
void Bind(Microsoft::WRL::ComPtr<T>* slots, UINT capacity, UINT start, UINT count, T* const* items) {
  for (UINT i = 0; i < count && start + i < capacity; ++i) slots[start + i] = items ? items[i] : nullptr;
}

}  // namespace

HRESULT Device::CreateVertexShader(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage*,
                                   ID3D11VertexShader** ppVertexShader) {
  WINC_FAULT_HR("ID3D11Device::CreateVertexShader");
  return MakeShader<VertexShader>(this, pShaderBytecode, BytecodeLength, ShaderStage::Vertex, ppVertexShader);
}

HRESULT Device::CreatePixelShader(const void* pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage*,
                                  ID3D11PixelShader** ppPixelShader) {
  WINC_FAULT_HR("ID3D11Device::CreatePixelShader");
  return MakeShader<PixelShader>(this, pShaderBytecode, BytecodeLength, ShaderStage::Pixel, ppPixelShader);
}

HRESULT Device::CreateRasterizerState(const D3D11_RASTERIZER_DESC* pDesc, ID3D11RasterizerState** ppState) {
  if (ppState) *ppState = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateRasterizerState");
  // The cull modes are consecutive enum values, so a range test covers them. A zero-filled
  // description is refused, as zero is neither a fill mode nor a cull mode.
  if (!pDesc || (pDesc->FillMode != D3D11_FILL_SOLID && pDesc->FillMode != D3D11_FILL_WIREFRAME) ||
      pDesc->CullMode < D3D11_CULL_NONE || pDesc->CullMode > D3D11_CULL_BACK) {
    return E_INVALIDARG;
  }
  if (!ppState) return S_FALSE;
  *ppState = new RasterizerState(this, *pDesc);
  return S_OK;
}

HRESULT Device::CreateSamplerState(const D3D11_SAMPLER_DESC* pDesc, ID3D11SamplerState** ppState) {
  if (ppState) *ppState = nullptr;
  WINC_FAULT_HR("ID3D11Device::CreateSamplerState");
  if (!pDesc) return E_INVALIDARG;
  // The address modes run consecutively from WRAP to MIRROR_ONCE, starting at 1, so a mode left at
  // zero is refused for U, V or W.
  auto mode = [](D3D11_TEXTURE_ADDRESS_MODE m) { return m >= D3D11_TEXTURE_ADDRESS_WRAP && m <= D3D11_TEXTURE_ADDRESS_MIRROR_ONCE; };
  if (!mode(pDesc->AddressU) || !mode(pDesc->AddressV) || !mode(pDesc->AddressW) || pDesc->MaxAnisotropy > 16 ||
      pDesc->MinLOD > pDesc->MaxLOD) {
    return E_INVALIDARG;
  }
  if (!ppState) return S_FALSE;
  *ppState = new SamplerState(this, *pDesc);
  return S_OK;
}

// --- bindings
void Context::VSSetShader(ID3D11VertexShader* s, ID3D11ClassInstance* const*, UINT) {
  // The setters take the same lock that Draw holds from start to end, so a binding cannot change,
  // or lose its last reference, in the middle of a draw. A null shader unbinds the stage, and Draw
  // then does nothing.
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.vs = s;
}
void Context::PSSetShader(ID3D11PixelShader* s, ID3D11ClassInstance* const*, UINT) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.ps = s;
}
// These three stages are accepted and ignored, so callers that clear them as part of a full state
// setup still work; Draw runs only the vertex and pixel stages.
void Context::GSSetShader(ID3D11GeometryShader*, ID3D11ClassInstance* const*, UINT) {}
void Context::HSSetShader(ID3D11HullShader*, ID3D11ClassInstance* const*, UINT) {}
void Context::DSSetShader(ID3D11DomainShader*, ID3D11ClassInstance* const*, UINT) {}
void Context::VSSetShaderResources(UINT start, UINT n, ID3D11ShaderResourceView* const* v) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.vsViews, PipelineState::kViews, start, n, v);
}
void Context::PSSetShaderResources(UINT start, UINT n, ID3D11ShaderResourceView* const* v) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.psViews, PipelineState::kViews, start, n, v);
}
void Context::VSSetSamplers(UINT start, UINT n, ID3D11SamplerState* const* s) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.vsSamplers, PipelineState::kSamplers, start, n, s);
}
void Context::PSSetSamplers(UINT start, UINT n, ID3D11SamplerState* const* s) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.psSamplers, PipelineState::kSamplers, start, n, s);
}
void Context::VSSetConstantBuffers(UINT start, UINT n, ID3D11Buffer* const* b) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.vsBuffers, PipelineState::kBuffers, start, n, b);
}
void Context::PSSetConstantBuffers(UINT start, UINT n, ID3D11Buffer* const* b) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  Bind(state_.psBuffers, PipelineState::kBuffers, start, n, b);
}
void Context::IASetInputLayout(ID3D11InputLayout* layout) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.layout = layout;
}
void Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.topology = topology;
}
void Context::OMSetRenderTargets(UINT n, ID3D11RenderTargetView* const* views, ID3D11DepthStencilView*) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  // Unlike the other slot setters this replaces the whole table: binding one view clears slots 1
  // to 7. The depth view is not kept, which is why OMGetRenderTargets reports null for it.
  for (UINT i = 0; i < PipelineState::kTargets; ++i) state_.targets[i] = (views && i < n) ? views[i] : nullptr;
}
void Context::OMSetBlendState(ID3D11BlendState* blend, const FLOAT factor[4], UINT mask) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.blend = blend;
  // A null factor stands for 1, 1, 1, 1, the same values a fresh PipelineState starts with.
  for (int k = 0; k < 4; ++k) state_.blendFactor[k] = factor ? factor[k] : 1.0f;
  state_.sampleMask = mask;
}
void Context::OMSetDepthStencilState(ID3D11DepthStencilState* ds, UINT ref) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.depthStencil = ds;
  state_.stencilRef = ref;
}
void Context::RSSetState(ID3D11RasterizerState* rs) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  state_.rasterizer = rs;
}
void Context::RSSetViewports(UINT n, const D3D11_VIEWPORT* v) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  // The count is clamped to the array size before the copy. Zero viewports is a valid setting and
  // makes Draw return without drawing.
  state_.viewportCount = std::min(n, PipelineState::kViewports);
  for (UINT i = 0; i < state_.viewportCount; ++i) state_.viewports[i] = v[i];
}
void Context::PSGetShaderResources(UINT start, UINT n, ID3D11ShaderResourceView** out) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  for (UINT i = 0; out && i < n; ++i) {
    // The caller receives its own reference to each view and must release it. Requested slots past
    // the end of the table come back as null, so the output array is filled for the whole
    // requested count.
    out[i] = start + i < PipelineState::kViews ? state_.psViews[start + i].Get() : nullptr;
    if (out[i]) out[i]->AddRef();
  }
}
void Context::OMGetRenderTargets(UINT n, ID3D11RenderTargetView** out, ID3D11DepthStencilView** depth) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  for (UINT i = 0; out && i < n; ++i) {
    out[i] = i < PipelineState::kTargets ? state_.targets[i].Get() : nullptr;
    if (out[i]) out[i]->AddRef();
  }
  if (depth) *depth = nullptr;
}

void Context::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  // A null view or one that is not the layer's own class fails the cast and is ignored. The clear
  // covers the view's whole surface, whatever viewport is set.
  auto* rtv = dynamic_cast<RenderTargetView*>(view);
  if (!rtv || !color) return;
  Plane p = rtv->Surface();
  // The storage lock is taken after the context lock, the same order as in Draw; reversing it in
  // one place could deadlock the two.
  std::lock_guard<std::mutex> m(p.storage->lock);
  for (UINT y = 0; y < p.height; ++y)
    for (UINT x = 0; x < p.width; ++x) StoreTexel(p, (int)x, (int)y, color);
}

// Leaves out: the previous state's emulated interface (every state object works the same way).
void Context::SwapDeviceContextState(ID3DDeviceContextState* pState, ID3DDeviceContextState** ppPreviousState) {
  NoteCall("ID3D11DeviceContext1::SwapDeviceContextState");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  if (ppPreviousState) *ppPreviousState = nullptr;
  auto* next = dynamic_cast<ContextState*>(pState);
  // A null, foreign or other device's state object leaves the bindings untouched, and the caller
  // gets null as the previous state.
  if (!next || next->Owner() != Owner()) return;
  // The context's current bindings go into a state object that the caller gets back: the one the
  // context last swapped in, or a new one for the context's own first state.
  Microsoft::WRL::ComPtr<ContextState> previous;
  if (current_) previous = static_cast<ContextState*>(current_.Get());
  else previous.Attach(new ContextState(Owner()));
  // Two swaps move the bindings without touching reference counts. The first parks the live set in
  // the previous object, the second brings in the new set, so a state object's own copy is only a
  // leftover while it is current. Swapping in the object that is already current also works: the
  // second swap undoes the first.
  std::swap(previous->state, state_);
  std::swap(state_, next->state);
  current_ = next;
  if (ppPreviousState) *ppPreviousState = previous.Detach();
}

void Context::DropBindings() {
  std::lock_guard<std::recursive_mutex> g(CallLock());
  PipelineState cleared;
  // The bindings move to a local that is destroyed on return, before the lock is released. By the
  // time the references drop, state_ is already back to its defaults, so a destructor that reaches
  // the context finds no half-cleared set.
  std::swap(cleared, state_);
  current_.Reset();
}

// --- drawing

namespace {

struct Vertex {
  float pos[4];  // clip space
  float sx, sy;  // screen position
  // 1/w, kept for perspective-correct interpolation in Draw. It is 0 when w is 0, but such a
  // vertex never reaches the rasteriser, because its triangle is skipped.
  float invW;
  std::vector<float> attrs;  // by pixel shader input, flattened
};

struct StageView {
  StageResources res;
};

// Translates one stage's bindings into the raw pointers the executor reads, and lists the storages
// behind them. It locks nothing itself: the caller must lock the listed storages before running a
// shader and keep the bindings alive meanwhile. The list may hold duplicates, for instance when
// both stages bind the same buffer.
void FillResources(PipelineState& st, bool pixel, StageResources* out, std::vector<Storage*>* locked) {
  auto* views = pixel ? st.psViews : st.vsViews;
  auto* samplers = pixel ? st.psSamplers : st.vsSamplers;
  auto* buffers = pixel ? st.psBuffers : st.vsBuffers;
  for (UINT i = 0; i < PipelineState::kViews; ++i) {
    if (auto* v = dynamic_cast<ShaderResourceView*>(views[i].Get())) {
      out->views[i] = v->Surface();
      locked->push_back(out->views[i].storage);
    }
  }
  for (UINT i = 0; i < PipelineState::kSamplers; ++i) {
    if (auto* s = dynamic_cast<SamplerState*>(samplers[i].Get())) out->samplers[i] = &s->Desc();
  }
  for (UINT i = 0; i < PipelineState::kBuffers; ++i) {
    if (Buffer* b = AsBuffer(buffers[i].Get())) {
      out->buffers[i] = b->Memory().bytes.data();
      out->bufferSizes[i] = (UINT)b->Memory().bytes.size();
      locked->push_back(&b->Memory());
    }
  }
}

}  // namespace

void Context::Draw(UINT VertexCount, UINT StartVertexLocation) {
  NoteCall("ID3D11DeviceContext::Draw");
  std::lock_guard<std::recursive_mutex> g(CallLock());
  auto* vs = dynamic_cast<VertexShader*>(state_.vs.Get());
  auto* ps = dynamic_cast<PixelShader*>(state_.ps.Get());
  auto* rtv = dynamic_cast<RenderTargetView*>(state_.targets[0].Get());
  // Draw returns no status, so an incomplete or oversized draw simply has no effect. The casts
  // above give null for an empty slot as well as for a foreign object.
  if (!vs || !ps || !rtv || state_.viewportCount == 0 || VertexCount > (1u << 20)) return;
  if (state_.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST &&
      state_.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP) {
    return;
  }
  const ShaderProgram& vp = *vs->Program();
  const ShaderProgram& pp = *ps->Program();

  StageResources vres, pres;
  std::vector<Storage*> locked;
  FillResources(state_, false, &vres, &locked);
  FillResources(state_, true, &pres, &locked);
  Plane target = rtv->Surface();
  locked.push_back(target.storage);
  // Sorting by address gives concurrent draws one common locking order, so they cannot deadlock on
  // each other. Removing duplicates matters just as much: the storage lock is not recursive, and a
  // resource bound twice would otherwise block this thread on itself.
  std::sort(locked.begin(), locked.end());
  locked.erase(std::unique(locked.begin(), locked.end()), locked.end());
  for (Storage* s : locked) s->lock.lock();
  struct Unlock {
    std::vector<Storage*>& l;
    ~Unlock() {
      for (Storage* s : l) s->lock.unlock();
    }
  } unlock{locked};

  // Used when no rasterizer state is bound: solid fill, back faces culled, clockwise triangles in
  // front.
  D3D11_RASTERIZER_DESC rs{D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
  if (auto* r = dynamic_cast<RasterizerState*>(state_.rasterizer.Get())) rs = r->Desc();
  const D3D11_VIEWPORT vpt = state_.viewports[0];

  // Vertex stage: every vertex once, its outputs matched to the pixel shader's inputs by location.
  Invocation vinv(vp, vres);
  std::vector<Vertex> vertices(VertexCount);
  size_t attrCount = 0;
  for (const auto& in : pp.Inputs()) attrCount += in.components;
  for (UINT i = 0; i < VertexCount; ++i) {
    vinv.SetVertexIndex(StartVertexLocation + i);
    vinv.Run();
    Vertex& v = vertices[i];
    vinv.Position(v.pos);
    // Inputs that no vertex output matches stay zero. When sizes differ the smaller wins: a
    // two-component output feeding a four-component input sets the first two and leaves the rest
    // at 0.
    v.attrs.assign(attrCount, 0.0f);
    size_t at = 0;
    for (const auto& in : pp.Inputs()) {
      for (const auto& out : vp.Outputs()) {
        if (out.location == in.location) {
          memcpy(&v.attrs[at], vinv.Output(out), std::min(in.components, out.components) * 4);
          break;
        }
      }
      at += in.components;
    }
    const float w = v.pos[3];
    v.invW = w != 0 ? 1.0f / w : 0.0f;
    // Perspective divide, then viewport mapping with y flipped. In a 640 by 480 viewport at the
    // origin, clip position (0, 0) with w 1 lands at (320, 240), and (-1, 1) lands at (0, 0).
    v.sx = vpt.TopLeftX + (v.pos[0] * v.invW + 1.0f) * 0.5f * vpt.Width;
    v.sy = vpt.TopLeftY + (1.0f - v.pos[1] * v.invW) * 0.5f * vpt.Height;
  }

  // The drawable rectangle is the viewport, rounded outwards to whole pixels, cut to the target.
  // Since triangles are not clipped, these bounds are what keeps StoreTexel inside the surface.
  const int x0 = std::max(0, (int)std::floor(vpt.TopLeftX));
  const int y0 = std::max(0, (int)std::floor(vpt.TopLeftY));
  const int x1 = std::min((int)target.width, (int)std::ceil(vpt.TopLeftX + vpt.Width));
  const int y1 = std::min((int)target.height, (int)std::ceil(vpt.TopLeftY + vpt.Height));

  auto triangle = [&](const Vertex* a, const Vertex* b, const Vertex* c) {
    if (a->pos[3] <= 0 || b->pos[3] <= 0 || c->pos[3] <= 0) return;
    // Twice the signed area. For (0,0), (10,0), (0,10) it is 100, positive because the corners run
    // clockwise on screen.
    double area = (double)(b->sx - a->sx) * (c->sy - a->sy) - (double)(b->sy - a->sy) * (c->sx - a->sx);
    if (area == 0) return;
    const bool clockwise = area > 0;  // on screen, with y pointing down
    const bool front = rs.FrontCounterClockwise ? !clockwise : clockwise;
    if ((rs.CullMode == D3D11_CULL_BACK && !front) || (rs.CullMode == D3D11_CULL_FRONT && front)) return;
    // Facing was decided above, so the winding can now be normalised. The edge and top-left tests
    // below hold only for clockwise corners with a positive area.
    if (!clockwise) {
      std::swap(b, c);
      area = -area;
    }
    const int bx0 = std::max(x0, (int)std::floor(std::min({a->sx, b->sx, c->sx})));
    const int by0 = std::max(y0, (int)std::floor(std::min({a->sy, b->sy, c->sy})));
    const int bx1 = std::min(x1, (int)std::ceil(std::max({a->sx, b->sx, c->sx})) + 1);
    const int by1 = std::min(y1, (int)std::ceil(std::max({a->sy, b->sy, c->sy})) + 1);
    if (bx0 >= bx1 || by0 >= by1) return;
    // Edge functions, positive inside; an edge exactly through a pixel centre counts for the
    // pixel when it is a top or left edge.
    auto edge = [](const Vertex* p, const Vertex* q, double x, double y) {
      // The same formula as the area, so the three values add up to it and dividing gives
      // barycentric weights. In the triangle above, pixel centre (2.5, 2.5) gives 50, 25 and 25,
      // hence weights 0.5, 0.25 and 0.25.
      return (double)(q->sx - p->sx) * (y - p->sy) - (double)(q->sy - p->sy) * (x - p->sx);
    };
    auto topLeft = [](const Vertex* p, const Vertex* q) {
      const double dx = q->sx - p->sx, dy = q->sy - p->sy;
      // With clockwise corners a top edge runs right and a left edge runs up. Two triangles on
      // either side of a shared edge walk it in opposite directions, so a pixel centre exactly on
      // it is drawn by one of them, without gaps or double shading.
      return (dy == 0 && dx > 0) || dy < 0;
    };
    const bool tl0 = topLeft(b, c), tl1 = topLeft(c, a), tl2 = topLeft(a, b);
    auto rows = [&](int rowStart, int rowEnd) {
      // An invocation carries the inputs and outputs of the run in progress, so every band needs
      // its own; the program, resources and vertices are only read.
      Invocation pinv(pp, pres);
      std::vector<float> attrs(attrCount);
      for (int y = rowStart; y < rowEnd; ++y) {
        const double py = y + 0.5;
        for (int x = bx0; x < bx1; ++x) {
          const double px = x + 0.5;
          const double e0 = edge(b, c, px, py), e1 = edge(c, a, px, py), e2 = edge(a, b, px, py);
          if (e0 < 0 || e1 < 0 || e2 < 0) continue;
          if ((e0 == 0 && !tl0) || (e1 == 0 && !tl1) || (e2 == 0 && !tl2)) continue;
          const double l0 = e0 / area, l1 = e1 / area, l2 = e2 / area;
          // Weighting by 1/w and dividing by the sum corrects for perspective. Halfway along an
          // edge whose ends have 1/w of 1 and 0.25, the weights are 0.5 and 0.125 with sum 0.625,
          // so values 0 and 10 give 2, not 5.
          const double w0 = l0 * a->invW, w1 = l1 * b->invW, w2 = l2 * c->invW;
          const double sum = w0 + w1 + w2;
          size_t at = 0;
          for (const auto& in : pp.Inputs()) {
            float* dst = pinv.Input(in);
            for (uint32_t k = 0; k < in.components; ++k, ++at) {
              dst[k] = (float)((w0 * a->attrs[at] + w1 * b->attrs[at] + w2 * c->attrs[at]) / sum);
            }
          }
          // Depth after the divide is linear on screen, so it uses the plain weights and no final
          // division. The fourth coordinate below is the interpolated 1/w, as SPIR-V's FragCoord
          // has it under Vulkan.
          const float z = (float)(l0 * a->pos[2] * a->invW + l1 * b->pos[2] * b->invW + l2 * c->pos[2] * c->invW);
          const float coord[4] = {(float)px, (float)py, vpt.MinDepth + z * (vpt.MaxDepth - vpt.MinDepth),
                                  (float)sum};
          pinv.SetFragCoord(coord);
          // When Run returns false, the pixel keeps the colour already in the target.
          if (!pinv.Run()) continue;
          for (const auto& out : pp.Outputs()) {
            if (out.location != 0) continue;
            float c4[4] = {0, 0, 0, 0};
            memcpy(c4, pinv.Output(out), std::min<uint32_t>(out.components, 4) * 4);
            StoreTexel(target, x, y, c4);
          }
        }
      }
    };
    // Large triangles are shaded on a few threads, in bands of rows.
    const int height = by1 - by0;
    const long long pixels = (long long)height * (bx1 - bx0);
    // Below 16384 pixels, such as 128 by 128, one thread does the work. hardware_concurrency may
    // return 0 when it cannot tell, hence the lower bound of 1.
    const int threads = pixels < 16384 ? 1 : (int)std::min<unsigned>(4, std::max(1u, std::thread::hardware_concurrency()));
    if (threads == 1) {
      rows(by0, by1);
      return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // Computing both ends from the full height leaves no gap or overlap: 10 rows on 4 threads
      // split at 0, 2, 5, 7 and 10. Bands share no row, so no two threads write the same pixel.
      const int r0 = by0 + height * t / threads, r1 = by0 + height * (t + 1) / threads;
      pool.emplace_back(rows, r0, r1);
    }
    // The join must come before returning: the threads refer to this call's locals, rely on the
    // storage locks Draw holds, and must finish before the next triangle so that later triangles
    // overwrite earlier ones.
    for (auto& th : pool) th.join();
  };

  if (state_.topology == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) {
    // Leftover vertices are ignored: 7 vertices make two triangles.
    for (UINT i = 0; i + 2 < VertexCount; i += 3) triangle(&vertices[i], &vertices[i + 1], &vertices[i + 2]);
  } else {
    for (UINT i = 0; i + 2 < VertexCount; ++i) {
      // Winding alternates along a strip, so odd triangles swap their first two corners to keep
      // the same facing. Five vertices give (0,1,2), (2,1,3) and (2,3,4).
      if (i & 1) triangle(&vertices[i + 1], &vertices[i], &vertices[i + 2]);
      else triangle(&vertices[i], &vertices[i + 1], &vertices[i + 2]);
    }
  }
}
