// The SPIR-V executor: a register interpreter over the instruction subset that the compiler's
// optimised output of pixel and vertex shaders uses (32-bit float, integer and boolean scalars,
// vectors and matrices; structured control flow with phis; uniform blocks; 2-D texture sampling;
// the GLSL.std.450 functions).
// Leaves out: function calls (the compiler inlines everything), loops with phis that read phis of
// their own block, derivatives and mip selection (sampling reads level 0), atomics, storage
// buffers, geometry, tessellation and compute stages.
#include "spirv_exec.h"

#include <glslang/SPIRV/GLSL.std.450.h>
#include <glslang/SPIRV/spirv.hpp>

#include <cmath>
#include <cstring>

namespace wincompat::d3d11 {

namespace {

// Parses a SPIR-V module into flat tables once, then interprets them for one vertex or pixel at a
// time. Build records types, constants, variables and instructions in module order, then gives
// each value id a span of 32-bit registers. An Invocation copies the initial registers and owns
// its variable memory; the caller fills its inputs, calls Run, and then reads Output or Position.
// Run reads the program without changing it and reaches textures through SamplePlane and
// LoadTexel, which work on Plane descriptions, as does StoreTexel. Floats travel as raw bits in
// the registers and are converted by F and U.
inline float F(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
inline uint32_t U(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

std::string OpName(uint32_t op) { return "SPIR-V opcode " + std::to_string(op); }

}  // namespace

// --- parsing

std::shared_ptr<ShaderProgram> ShaderProgram::Parse(const uint32_t* words, size_t count, std::string* error) {
  auto p = std::shared_ptr<ShaderProgram>(new ShaderProgram());
  // A program that fails part way through Build is dropped here, so callers never see half-filled
  // tables.
  if (!p->Build(words, count, error)) return nullptr;
  return p;
}

bool ShaderProgram::Build(const uint32_t* w, size_t n, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // The header is five words, with the id bound in w[3]; instructions start at word 5.
  if (n < 5 || w[0] != spv::MagicNumber) return fail("not a SPIR-V module");
  bound_ = w[3];
  // The per-id tables below are sized from this number in the input, so it is capped at 2^20
  // before anything is allocated.
  if (bound_ == 0 || bound_ > 1u << 20) return fail("bad id bound");
  types_.assign(bound_, Type{});
  variableOf_.assign(bound_, -1);
  // UINT32_MAX marks an id without a label. Jumping to one puts the program counter past the end
  // of the code, which ends Run.
  labelAt_.assign(bound_, UINT32_MAX);
  // Maps a result id to its type id. Zero can mean "no value" because SPIR-V ids start at 1.
  std::vector<uint32_t> valueType(bound_, 0);
  std::vector<int32_t> location(bound_, -1), builtin(bound_, -1), binding(bound_, 0);
  std::vector<uint32_t> arrayStride(bound_, 0);
  struct MemberDeco {
    uint32_t type, member, kind, value;
  };
  // Decorations come before the types they describe, and OpTypeStruct writes its whole table
  // entry. Member decorations are therefore held back and applied after the scan.
  std::vector<MemberDeco> memberDecos;
  struct Constant {
    uint32_t id;
    std::vector<uint32_t> slots;
  };
  std::vector<Constant> constants;
  std::vector<uint32_t> interfaceIds;
  bool inFunction = false, entrySeen = false;
  uint32_t stageModel = 0;

  for (size_t i = 5; i < n;) {
    // The first word packs the length in its high half and the opcode in its low half: 0x0004003D
    // is a four-word OpLoad, opcode 61. A zero length would stop the scan from advancing.
    const uint32_t op = w[i] & 0xFFFF, len = w[i] >> 16;
    if (len == 0 || i + len > n) return fail("truncated instruction");
    const uint32_t* o = w + i + 1;  // operands
    const uint32_t nops = len - 1;
    switch (op) {
      case spv::OpCapability: case spv::OpMemoryModel: case spv::OpExecutionMode: case spv::OpSource:
      case spv::OpSourceExtension: case spv::OpName: case spv::OpMemberName: case spv::OpString: case spv::OpLine:
      case spv::OpNoLine: case spv::OpModuleProcessed: case spv::OpExtension: case spv::OpSelectionMerge:
      case spv::OpLoopMerge: case spv::OpDecorationGroup: case spv::OpSourceContinued:
        // These carry nothing the interpreter acts on. Merge instructions are dropped as well,
        // since Run simply follows the branches.
        break;
      case spv::OpExtInstImport:
        // The name starts after the result id in o[0]. That id is kept because OpExtInst names its
        // instruction set by it.
        if (strcmp(reinterpret_cast<const char*>(o + 1), "GLSL.std.450") != 0) return fail("unknown instruction set");
        glslExt_ = o[0];
        break;
      case spv::OpEntryPoint: {
        if (entrySeen) break;  // the first entry point is the one compiled
        entrySeen = true;
        stageModel = o[0];
        entry_ = o[1];
        size_t k = 2;
        while (k < nops) {  // the name: up to the word that holds its terminating zero byte
          const uint32_t wd = o[k++];
          // A name whose length is a multiple of four has its terminator in a word of its own:
          // "main" fills one word, so the loop consumes two.
          if (!(wd & 0xFF) || !(wd & 0xFF00) || !(wd & 0xFF0000) || !(wd & 0xFF000000u)) break;
        }
        for (; k < nops; ++k) interfaceIds.push_back(o[k]);
        break;
      }
      case spv::OpDecorate:
        // Kept by target id in side tables, because the type or variable being decorated has not
        // been declared yet.
        if (o[1] == spv::DecorationLocation) location[o[0]] = (int32_t)o[2];
        else if (o[1] == spv::DecorationBuiltIn) builtin[o[0]] = (int32_t)o[2];
        else if (o[1] == spv::DecorationBinding) binding[o[0]] = (int32_t)o[2];
        else if (o[1] == spv::DecorationArrayStride) arrayStride[o[0]] = o[2];
        break;
      case spv::OpMemberDecorate:
        // Some decorations, such as RowMajor, have no value operand; they are stored with 0.
        memberDecos.push_back({o[0], o[1], o[2], nops > 3 ? o[3] : 0});
        break;
      case spv::OpTypeVoid: types_[o[0]].kind = Type::Void; break;
      case spv::OpTypeBool: types_[o[0]].kind = Type::Bool, types_[o[0]].slots = 1; break;
      case spv::OpTypeInt:
        // Registers are 32-bit slots, so other widths are refused here instead of being handled in
        // each instruction.
        if (o[1] != 32) return fail("only 32-bit integers are run");
        types_[o[0]].kind = Type::Int, types_[o[0]].sign = o[2] != 0, types_[o[0]].slots = 1;
        break;
      case spv::OpTypeFloat:
        if (o[1] != 32) return fail("only 32-bit floats are run");
        types_[o[0]].kind = Type::Float, types_[o[0]].slots = 1;
        break;
      case spv::OpTypeVector:
        types_[o[0]] = Type{Type::Vector, o[1], o[2]};
        types_[o[0]].slots = o[2];
        break;
      case spv::OpTypeMatrix:
        types_[o[0]] = Type{Type::Matrix, o[1], o[2]};
        // A matrix is stored as its columns one after another: three columns of vec4 take 12
        // slots.
        types_[o[0]].slots = o[2] * types_[o[1]].slots;
        break;
      case spv::OpTypeArray: {
        uint32_t length = 0;
        // The length operand is the id of a constant, so its value is looked up among those
        // declared earlier. It stays 0 if no such constant was recorded.
        for (auto& c : constants) if (c.id == o[2]) length = c.slots[0];
        types_[o[0]] = Type{Type::Array, o[1], length};
        types_[o[0]].slots = length * types_[o[1]].slots;
        types_[o[0]].arrayStride = arrayStride[o[0]];
        break;
      }
      case spv::OpTypeStruct: {
        Type t{Type::Struct};
        for (uint32_t k = 1; k < nops; ++k) {
          t.members.push_back(o[k]);
          // Slots are packed without padding, so a vec3 followed by a float takes 4. Uniform
          // blocks are instead read through the byte offsets in memberOffsets, which are filled in
          // after the scan.
          t.slots += types_[o[k]].slots;
        }
        t.memberOffsets.assign(t.members.size(), 0);
        t.memberMatrixStride.assign(t.members.size(), 0);
        types_[o[0]] = t;
        break;
      }
      case spv::OpTypePointer:
        // The element type of a pointer is the type it points at. Loads, stores and access chains
        // all start from it.
        types_[o[0]] = Type{Type::Pointer, o[2], 0, o[1]};
        types_[o[0]].slots = 3;  // variable, offset, matrix layout
        break;
      case spv::OpTypeImage:
        if (o[2] != spv::Dim2D) return fail("only 2-D images are run");
        types_[o[0]].kind = Type::Image, types_[o[0]].slots = 1;
        break;
      case spv::OpTypeSampler: types_[o[0]].kind = Type::Sampler, types_[o[0]].slots = 1; break;
      // A sampled image is a pair of register numbers: the image first, then the sampler.
      case spv::OpTypeSampledImage: types_[o[0]].kind = Type::SampledImage, types_[o[0]].slots = 2; break;
      case spv::OpTypeFunction: types_[o[0]].kind = Type::Other; break;
      case spv::OpConstant: case spv::OpSpecConstant:
        valueType[o[1]] = o[0];
        // Specialisation constants are treated like ordinary ones and keep the default value given
        // in the module.
        constants.push_back({o[1], {o[2]}});
        break;
      case spv::OpConstantTrue: case spv::OpSpecConstantTrue:
        valueType[o[1]] = o[0];
        constants.push_back({o[1], {1}});
        break;
      case spv::OpConstantFalse: case spv::OpSpecConstantFalse:
        valueType[o[1]] = o[0];
        constants.push_back({o[1], {0}});
        break;
      case spv::OpConstantNull: case spv::OpUndef:
        // At module scope these are zero constants with a register image. Inside a function they
        // fall through and are recorded as instructions, and Run then writes the zeros.
        if (!inFunction) {
          valueType[o[1]] = o[0];
          constants.push_back({o[1], std::vector<uint32_t>(types_[o[0]].slots, 0)});
          break;
        }
        [[fallthrough]];
      default:
        if (op == spv::OpConstantComposite || op == spv::OpSpecConstantComposite) {
          valueType[o[1]] = o[0];
          Constant c{o[1], {}};
          for (uint32_t k = 2; k < nops; ++k) {
            // The parts are appended as flat slots, so nested composites need no special care: a
            // matrix built from four vec4 constants ends up with 16 slots.
            for (auto& part : constants) {
              if (part.id == o[k]) {
                c.slots.insert(c.slots.end(), part.slots.begin(), part.slots.end());
                break;
              }
            }
          }
          constants.push_back(std::move(c));
          break;
        }
        if (op == spv::OpVariable && !inFunction) {
          valueType[o[1]] = o[0];
          Variable v;
          v.id = o[1];
          // The variable's own type is a pointer; what is kept here is the type it points at,
          // which decides how much memory it needs.
          v.type = types_[o[0]].elem;
          v.storage = o[2];
          if (nops > 3) v.initializer = o[3];
          variableOf_[o[1]] = (int32_t)variables_.size();
          variables_.push_back(v);
          break;
        }
        if (op == spv::OpFunction) {
          inFunction = true;
          // The entry point is declared ahead of the functions, so entry_ is known by now. A
          // module that still contains any other function is refused.
          if (o[1] != entry_) return fail("function calls are not run");
          start_ = (uint32_t)code_.size();
          break;
        }
        if (op == spv::OpFunctionEnd) {
          inFunction = false;
          break;
        }
        if (op == spv::OpFunctionParameter || op == spv::OpFunctionCall) return fail("function calls are not run");
        // At module scope an unknown instruction fails the parse. Inside the function it is
        // recorded, and Run stops if it ever reaches it.
        if (!inFunction) return fail(OpName(op) + " outside a function");
        {
          // Instructions of the entry function. Which ones have a result type and id:
          Inst in;
          in.op = (uint16_t)op;
          bool typed = true;
          switch (op) {
            case spv::OpStore: case spv::OpBranch: case spv::OpBranchConditional: case spv::OpSwitch:
            case spv::OpReturn: case spv::OpReturnValue: case spv::OpKill: case spv::OpTerminateInvocation:
            case spv::OpUnreachable: case spv::OpCopyMemory:
              typed = false;
              break;
            case spv::OpLabel:
              // The position of the OpLabel itself, not of the instruction after it. A jump must
              // execute the label, because that is where Run updates the block ids that phis
              // depend on.
              labelAt_[o[0]] = (uint32_t)code_.size();
              typed = false;
              break;
            default:
              break;
          }
          uint32_t skip = 0;
          // The type and result ids go into the instruction and are left out of the operand list.
          // In Run, o[0] is therefore the first real operand: the pointer of an OpLoad, for
          // example.
          if (typed) {
            if (nops < 2) return fail("malformed instruction");
            in.type = o[0];
            in.result = o[1];
            valueType[o[1]] = o[0];
            skip = 2;
            if (op == spv::OpVariable) {
              Variable v;
              v.id = o[1];
              v.type = types_[o[0]].elem;
              v.storage = spv::StorageClassFunction;
              if (nops > 3) v.initializer = o[3];
              // Function-local variables join the same table as module ones, so pointer values
              // have one form whatever the storage class.
              variableOf_[o[1]] = (int32_t)variables_.size();
              variables_.push_back(v);
            }
          } else if (op == spv::OpLabel) {
            in.result = o[0];
            skip = 1;
          }
          // Operands of all instructions share one array, and each instruction keeps its start and
          // count.
          in.first = (uint32_t)operands_.size();
          in.count = (uint16_t)(nops - skip);
          operands_.insert(operands_.end(), o + skip, o + nops);
          code_.push_back(in);
        }
        break;
    }
    i += len;
  }
  if (!entrySeen) return fail("no entry point");
  if (stageModel == spv::ExecutionModelVertex) stage_ = ShaderStage::Vertex;
  else if (stageModel == spv::ExecutionModelFragment) stage_ = ShaderStage::Pixel;
  else return fail("only vertex and pixel shaders are run");

  // Uniform block layouts.
  for (auto& d : memberDecos) {
    Type& t = types_[d.type];
    // Offsets or strides aimed at something other than a struct, or at a member that does not
    // exist, are ignored.
    if (t.kind != Type::Struct || d.member >= t.members.size()) continue;
    if (d.kind == spv::DecorationOffset) t.memberOffsets[d.member] = d.value;
    // Stride and row-major flag share one word, with the flag in the top bit. Both are OR-ed in
    // because the two decorations may arrive in either order: a stride of 16 with RowMajor becomes
    // 0x80000010.
    if (d.kind == spv::DecorationMatrixStride) t.memberMatrixStride[d.member] |= d.value;
    if (d.kind == spv::DecorationRowMajor) t.memberMatrixStride[d.member] |= 0x80000000u;
  }

  valueType_ = valueType;
  // Registers: every id with a value gets room for it.
  regOffset_.assign(bound_, 0);
  uint32_t next = 0;
  for (uint32_t id = 0; id < bound_; ++id) {
    if (!valueType[id]) continue;
    regOffset_[id] = next;
    // Registers are handed out in id order. If id 5 is a vec4 and id 7 a float, and they are the
    // first values, they get offsets 0 and 4. A type of zero slots still takes one register.
    next += std::max<uint32_t>(types_[valueType[id]].slots, 1);
  }
  // This is the starting register image, with constants and variable pointers in place. Each
  // Invocation copies it, so Run never has to evaluate a constant.
  constants_.assign(next, 0);
  for (Inst& in : code_) {
    // Resolved once here so that Run need not look up the result's register and width for each
    // instruction. Labels and untyped instructions get zero slots.
    in.dst = in.result ? regOffset_[in.result] : 0;
    in.slots = in.type ? types_[in.type].slots : 0;
  }
  for (auto& c : constants) {
    for (size_t k = 0; k < c.slots.size(); ++k) constants_[regOffset_[c.id] + k] = c.slots[k];
  }
  // Variables: memory for those the invocation owns, and pointer values for all.
  for (uint32_t vi = 0; vi < variables_.size(); ++vi) {
    Variable& v = variables_[vi];
    v.location = location[v.id];
    v.builtin = builtin[v.id];
    v.binding = binding[v.id];
    v.memory = memorySlots_;
    // Uniform data comes from the bound buffers, and images and samplers are just register
    // numbers, so neither takes invocation memory.
    if (v.storage != spv::StorageClassUniform && v.storage != spv::StorageClassUniformConstant) {
      memorySlots_ += types_[v.type].slots;
    }
    // A variable's id holds a pointer to itself: its index, offset 0 and no matrix layout. Access
    // chains start from this value and move the offset.
    constants_[regOffset_[v.id]] = vi;
    constants_[regOffset_[v.id] + 1] = 0;
    constants_[regOffset_[v.id] + 2] = 0;
    const uint32_t comps = types_[v.type].slots;
    if (v.initializer && (v.storage == spv::StorageClassPrivate || v.storage == spv::StorageClassFunction)) {
      // Private and function variables with an initialiser are listed, because Run must reset them
      // each time it starts.
      initialised_.push_back(vi);
    }
    if (v.storage == spv::StorageClassInput) {
      // Inputs the executor supplies itself are tested first; what remains is matched by location.
      // Refusing an unknown built-in here keeps a shader from running with an input that nobody
      // fills.
      if (v.builtin == spv::BuiltInVertexIndex) vertexIndexIn_ = (int32_t)vi;
      else if (v.builtin == spv::BuiltInInstanceIndex) instanceIndexIn_ = (int32_t)vi;
      else if (v.builtin == spv::BuiltInFragCoord) fragCoordIn_ = (int32_t)vi;
      else if (v.location >= 0) inputs_.push_back({(uint32_t)v.location, comps, vi});
      else if (v.builtin >= 0) return fail("unsupported input built-in " + std::to_string(v.builtin));
    } else if (v.storage == spv::StorageClassOutput) {
      if (v.builtin == spv::BuiltInPosition) positionOut_ = (int32_t)vi;
      else if (v.location >= 0) outputs_.push_back({(uint32_t)v.location, comps, vi});
      else if (v.builtin >= 0 && v.builtin != spv::BuiltInPointSize) {
        return fail("unsupported output built-in " + std::to_string(v.builtin));
      }
    }
  }
  return true;
}

// --- running

Invocation::Invocation(const ShaderProgram& program, const StageResources& resources)
    : p_(program), res_(resources), regs_(program.constants_), mem_(program.memorySlots_, 0) {}

void Invocation::SetVertexIndex(uint32_t index) {
  // An index of -1 means that the shader does not read this built-in. The instance index is always
  // 0.
  if (p_.vertexIndexIn_ >= 0) mem_[p_.variables_[p_.vertexIndexIn_].memory] = index;
  if (p_.instanceIndexIn_ >= 0) mem_[p_.variables_[p_.instanceIndexIn_].memory] = 0;
}

void Invocation::SetFragCoord(const float xyzw[4]) {
  if (p_.fragCoordIn_ < 0) return;
  // Writes four consecutive slots, so the fragment coordinate input is expected to be a vec4.
  uint32_t* m = &mem_[p_.variables_[p_.fragCoordIn_].memory];
  for (int k = 0; k < 4; ++k) m[k] = U(xyzw[k]);
}

float* Invocation::Input(const ShaderProgram::Varying& v) {
  // The pointer leads straight into this invocation's memory, with one float per slot. Inputs must
  // be written before Run and are valid only while the Invocation lives.
  return reinterpret_cast<float*>(&mem_[p_.variables_[v.variable].memory]);
}

const float* Invocation::Output(const ShaderProgram::Varying& v) const {
  // Memory starts out zeroed, so an output the shader never wrote reads as zero bits in a newly
  // made Invocation.
  return reinterpret_cast<const float*>(&mem_[p_.variables_[v.variable].memory]);
}

void Invocation::Position(float out[4]) const {
  // A shader without a position output yields all zeros, and out is filled in either case.
  for (int k = 0; k < 4; ++k) out[k] = 0;
  if (p_.positionOut_ < 0) return;
  const uint32_t* m = &mem_[p_.variables_[p_.positionOut_].memory];
  for (int k = 0; k < 4; ++k) out[k] = F(m[k]);
}

namespace {

float SrgbToLinear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float LinearToSrgb(float c) {
  // fmax returns the operand that is a number, so NaN becomes 0 here, and the power below gets a
  // base between 0 and 1.
  c = std::fmin(std::fmax(c, 0.0f), 1.0f);
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}
inline float Saturate(float c) { return std::fmin(std::fmax(c, 0.0f), 1.0f); }  // NaN becomes 0

int Address(int i, int size, D3D11_TEXTURE_ADDRESS_MODE mode, bool* border) {
  switch (mode) {
    // The C++ remainder keeps the sign of the dividend, so the size is added before the second
    // remainder. With size 4, -1 becomes (-1 + 4) % 4 = 3.
    case D3D11_TEXTURE_ADDRESS_WRAP: return ((i % size) + size) % size;
    case D3D11_TEXTURE_ADDRESS_MIRROR: {
      // The image and its reflection form one period. With size 4, index 4 reflects to 8 - 1 - 4 =
      // 3, and index -1 becomes 7, which reflects to 0.
      int period = 2 * size, m = ((i % period) + period) % period;
      return m < size ? m : period - 1 - m;
    }
    case D3D11_TEXTURE_ADDRESS_BORDER:
      // The flag tells the caller to use the border colour; the clamped index returned with it is
      // then not used.
      if (i < 0 || i >= size) *border = true;
      return std::min(std::max(i, 0), size - 1);
    case D3D11_TEXTURE_ADDRESS_MIRROR_ONCE: {
      // Negative indices reflect once around zero and are then clamped: with size 4, -1 gives 0
      // and -5 gives 4, clamped to 3.
      int m = i < 0 ? -i - 1 : i;
      return std::min(m, size - 1);
    }
    default: return std::min(std::max(i, 0), size - 1);
  }
}

}  // namespace

void LoadTexel(const Plane& p, int x, int y, float out[4]) {
  // Channels that the format lacks keep these defaults, so a one-channel texel comes back as (r,
  // 0, 0, 1).
  out[0] = out[1] = out[2] = 0;
  out[3] = 1;
  if (!p.base || x < 0 || y < 0 || (UINT)x >= p.width || (UINT)y >= p.height) return;
  const BYTE* t = p.base + (size_t)y * p.pitch;
  switch (p.format) {
    case DXGI_FORMAT_R8_UNORM: out[0] = t[x] / 255.0f; break;
    case DXGI_FORMAT_R16_UNORM: out[0] = reinterpret_cast<const uint16_t*>(t)[x] / 65535.0f; break;
    case DXGI_FORMAT_R8G8_UNORM: out[0] = t[2 * x] / 255.0f, out[1] = t[2 * x + 1] / 255.0f; break;
    case DXGI_FORMAT_R16G16_UNORM: {
      const uint16_t* q = reinterpret_cast<const uint16_t*>(t) + 2 * x;
      out[0] = q[0] / 65535.0f, out[1] = q[1] / 65535.0f;
      break;
    }
    case DXGI_FORMAT_R32_FLOAT: memcpy(out, t + 4 * x, 4); break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: memcpy(out, t + 16 * x, 16); break;
    case DXGI_FORMAT_R8G8B8A8_UNORM: case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      for (int k = 0; k < 4; ++k) out[k] = t[4 * x + k] / 255.0f;
      break;
    case DXGI_FORMAT_B8G8R8A8_UNORM: case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      // The bytes are stored blue first, while shaders expect red in out[0], so red and blue
      // change places.
      out[0] = t[4 * x + 2] / 255.0f, out[1] = t[4 * x + 1] / 255.0f, out[2] = t[4 * x] / 255.0f;
      out[3] = t[4 * x + 3] / 255.0f;
      break;
    default: break;
  }
  // Only the colour channels are sRGB encoded; alpha is linear. The conversion happens per texel,
  // so SamplePlane filters linear values.
  if (p.format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || p.format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
    for (int k = 0; k < 3; ++k) out[k] = SrgbToLinear(out[k]);
  }
}

void StoreTexel(const Plane& p, int x, int y, const float in[4]) {
  // Writes outside the plane are dropped, so a caller can store without clipping first.
  if (!p.base || x < 0 || y < 0 || (UINT)x >= p.width || (UINT)y >= p.height) return;
  BYTE* t = p.base + (size_t)y * p.pitch;
  float c[4] = {in[0], in[1], in[2], in[3]};
  // Encoding has to come before quantising, because the 8-bit steps are spread along the encoded
  // curve.
  if (p.format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || p.format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
    for (int k = 0; k < 3; ++k) c[k] = LinearToSrgb(c[k]);
  }
  // Clamps to 0..1 before scaling, so 1.5 stores 255 and NaN stores 0. lrint rounds to the nearest
  // step: 0.2 gives 51.
  auto u8 = [](float v) { return (BYTE)std::lrint(Saturate(v) * 255.0f); };
  auto u16 = [](float v) { return (uint16_t)std::lrint(Saturate(v) * 65535.0f); };
  switch (p.format) {
    case DXGI_FORMAT_R8_UNORM: t[x] = u8(c[0]); break;
    case DXGI_FORMAT_R16_UNORM: reinterpret_cast<uint16_t*>(t)[x] = u16(c[0]); break;
    case DXGI_FORMAT_R8G8_UNORM: t[2 * x] = u8(c[0]), t[2 * x + 1] = u8(c[1]); break;
    case DXGI_FORMAT_R16G16_UNORM:
      reinterpret_cast<uint16_t*>(t)[2 * x] = u16(c[0]), reinterpret_cast<uint16_t*>(t)[2 * x + 1] = u16(c[1]);
      break;
    // Float formats take the raw bits: no clamping, so values outside 0..1 and NaN survive.
    case DXGI_FORMAT_R32_FLOAT: memcpy(t + 4 * x, c, 4); break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT: memcpy(t + 16 * x, c, 16); break;
    case DXGI_FORMAT_R8G8B8A8_UNORM: case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      for (int k = 0; k < 4; ++k) t[4 * x + k] = u8(c[k]);
      break;
    case DXGI_FORMAT_B8G8R8A8_UNORM: case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      t[4 * x] = u8(c[2]), t[4 * x + 1] = u8(c[1]), t[4 * x + 2] = u8(c[0]), t[4 * x + 3] = u8(c[3]);
      break;
    default: break;
  }
}

// Leaves out: anisotropic and comparison filtering, LOD bias and clamps (one mip level), and the
// split between minification and magnification (the minification filter applies).
void SamplePlane(const Plane& p, const D3D11_SAMPLER_DESC& s, float u, float v, float out[4]) {
  // No texture bound: every channel is 0, alpha included.
  if (!p.base || p.width == 0 || p.height == 0) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  // Bit 0x10 selects linear minification. Anisotropic filters are run as plain bilinear.
  const bool linear = (s.Filter & 0x10) != 0 || s.Filter == D3D11_FILTER_ANISOTROPIC;
  const int w = (int)p.width, h = (int)p.height;
  auto fetch = [&](int x, int y, float* c) {
    bool border = false;
    x = Address(x, w, s.AddressU, &border);
    y = Address(y, h, s.AddressV, &border);
    // The border colour replaces the texel as soon as either axis falls outside, and it is used as
    // given, without sRGB decoding.
    if (border) {
      memcpy(c, s.BorderColor, 16);
      return;
    }
    LoadTexel(p, x, y, c);
  };
  // Converting NaN or infinity to int is undefined in C++, so such coordinates are replaced before
  // any index is computed.
  if (!std::isfinite(u)) u = 0;
  if (!std::isfinite(v)) v = 0;
  if (!linear) {
    fetch((int)std::floor(u * w), (int)std::floor(v * h), out);
    return;
  }
  // Texel centres lie at half positions, hence the shift by 0.5. With a width of 4 and u = 0.5, x
  // is 1.5, so texels 1 and 2 count half each; at u = 0.375, x is exactly 1 and texel 1 counts
  // alone.
  const float x = u * w - 0.5f, y = v * h - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const float ax = x - fx, ay = y - fy;
  float c00[4], c10[4], c01[4], c11[4];
  // The neighbours go through fetch one by one, so at an edge each is wrapped, clamped or replaced
  // by the border colour by itself.
  fetch((int)fx, (int)fy, c00);
  fetch((int)fx + 1, (int)fy, c10);
  fetch((int)fx, (int)fy + 1, c01);
  fetch((int)fx + 1, (int)fy + 1, c11);
  for (int k = 0; k < 4; ++k) {
    const float top = c00[k] + (c10[k] - c00[k]) * ax, bottom = c01[k] + (c11[k] - c01[k]) * ax;
    out[k] = top + (bottom - top) * ay;
  }
}

// The interpreter loop. Values are 32-bit slots; the result type decides how many.
bool Invocation::Run() {
  const ShaderProgram& p = p_;
  // Registers and memory belong to this Invocation, while the tables behind p are shared and only
  // read.
  uint32_t* r = regs_.data();
  const uint32_t* ro = p.regOffset_.data();
  const uint32_t* ops = p.operands_.data();
  // A value id is turned into the address of its first slot. The other slots of a vector or matrix
  // follow directly.
  auto R = [&](uint32_t id) -> uint32_t* { return r + ro[id]; };
  auto typeOf = [&](uint32_t type) -> const ShaderProgram::Type& { return p.types_[type]; };
  auto ValueTypeOf = [&](uint32_t id) { return p.valueType_[id]; };
  auto PartSlots = [&](uint32_t id) { return p.types_[p.valueType_[id]].slots; };
  auto BaseTypeOf = [&](uint32_t pointer) { return p.types_[p.valueType_[pointer]].elem; };
  // Scalar kind of a type (for vectors: of the component).
  auto scalarKind = [&](uint32_t type) {
    const auto* t = &p.types_[type];
    while (t->kind == ShaderProgram::Type::Vector || t->kind == ShaderProgram::Type::Matrix) t = &p.types_[t->elem];
    return t->kind;
  };
  // Memory behind a pointer value: invocation memory, or the bytes of a bound constant buffer.
  auto load = [&](const uint32_t* ptr, uint32_t type, uint32_t* dst, auto& self) -> void {
    // A pointer value is three words: variable index, offset and matrix layout. The offset counts
    // bytes in a uniform block and slots elsewhere, so the storage class has to be checked before
    // it is used.
    const auto& var = p.variables_[ptr[0]];
    const uint32_t slots = p.types_[type].slots;
    if (var.storage != spv::StorageClassUniform) {
      if (var.storage == spv::StorageClassUniformConstant) {
        dst[0] = (uint32_t)var.binding;  // images and samplers are their register numbers
        return;
      }
      memcpy(dst, &mem_[var.memory + ptr[1]], slots * 4);
      return;
    }
    // Uniform block: byte offsets with the block's layout.
    const auto& t = p.types_[type];
    const UINT b = (UINT)var.binding;
    const BYTE* base = b < PipelineState::kBuffers ? res_.buffers[b] : nullptr;
    const UINT size = b < PipelineState::kBuffers ? res_.bufferSizes[b] : 0;
    auto word = [&](uint32_t off) -> uint32_t {
      uint32_t v = 0;
      // Words are read individually against the size of the bound buffer. With 20 bytes bound, the
      // word at offset 16 is read and the one at offset 20 gives 0.
      if (base && off + 4 <= size) memcpy(&v, base + off, 4);
      return v;
    };
    switch (t.kind) {
      case ShaderProgram::Type::Struct: {
        uint32_t at = 0;
        for (size_t m = 0; m < t.members.size(); ++m) {
          // Each member gets a temporary pointer with its own byte offset and matrix layout, while
          // the destination advances by packed slots. This is where the padding of the block
          // disappears. The lambda receives itself as self because it cannot name itself.
          uint32_t sub[3] = {ptr[0], ptr[1] + t.memberOffsets[m], t.memberMatrixStride[m]};
          self(sub, t.members[m], dst + at, self);
          at += p.types_[t.members[m]].slots;
        }
        return;
      }
      case ShaderProgram::Type::Array:
        for (uint32_t k = 0; k < t.count; ++k) {
          // The matrix layout is passed on unchanged, because it is recorded on the struct member
          // and the member may be an array of matrices.
          uint32_t sub[3] = {ptr[0], ptr[1] + k * t.arrayStride, ptr[2]};
          self(sub, t.elem, dst + k * p.types_[t.elem].slots, self);
        }
        return;
      case ShaderProgram::Type::Matrix: {
        // The top bit of the layout word is the row-major flag and the rest is the stride in
        // bytes.
        const uint32_t stride = ptr[2] & 0x7FFFFFFF, rows = p.types_[t.elem].count;
        const bool rowMajor = (ptr[2] & 0x80000000u) != 0;
        for (uint32_t c = 0; c < t.count; ++c) {
          for (uint32_t rr = 0; rr < rows; ++rr) {
            // The register form always has its columns in sequence, whatever the block uses. With
            // a stride of 16, column 1 row 2 is read from byte 1 * 16 + 2 * 4 = 24 when
            // column-major, and from 2 * 16 + 1 * 4 = 36 when row-major.
            dst[c * rows + rr] = word(ptr[1] + (rowMajor ? rr * stride + c * 4 : c * stride + rr * 4));
          }
        }
        return;
      }
      default:
        for (uint32_t k = 0; k < slots; ++k) dst[k] = word(ptr[1] + 4 * k);
        return;
    }
  };

  // Variables with an initialiser start from it in every invocation.
  for (uint32_t vi : p.initialised_) {
    const auto& v = p.variables_[vi];
    // The initialiser is taken from the program's constant image, not from the registers. It
    // overwrites what an earlier Run left in the variable.
    memcpy(&mem_[v.memory], &p.constants_[ro[v.initializer]], p.types_[v.type].slots * 4);
  }

  uint32_t pc = p.start_, prevLabel = 0, curLabel = 0;
  const size_t end = p.code_.size();
  while (pc < end) {
    const ShaderProgram::Inst& in = p.code_[pc];
    const uint32_t* o = ops + in.first;
    uint32_t* d = r + in.dst;
    const uint32_t n = in.slots;
    // Advanced before the instruction runs, so that a branch can simply overwrite it.
    ++pc;
    switch (in.op) {
      case spv::OpLabel:
        // Entering a block shifts the current label to the previous one. Phis read prevLabel, so
        // this has to happen on fall-through and on jumps alike.
        prevLabel = curLabel;
        curLabel = in.result;
        break;
      case spv::OpNop: case spv::OpSelectionMerge: case spv::OpLoopMerge: case spv::OpVariable:
        break;
      case spv::OpBranch: pc = p.labelAt_[o[0]]; break;
      // Booleans are stored as 0 or 1, and any non-zero slot takes the first target.
      case spv::OpBranchConditional: pc = p.labelAt_[R(o[0])[0] ? o[1] : o[2]]; break;
      case spv::OpSwitch: {
        const uint32_t sel = R(o[0])[0];
        // The default target comes first, followed by pairs of literal and label. The first
        // literal equal to the selector wins.
        uint32_t target = o[1];
        for (uint32_t k = 2; k + 1 < in.count; k += 2) {
          if (o[k] == sel) {
            target = o[k + 1];
            break;
          }
        }
        pc = p.labelAt_[target];
        break;
      }
      case spv::OpReturn: case spv::OpReturnValue: return true;
      // False tells the caller that the shader discarded this invocation. The normal ends of a
      // shader return true.
      case spv::OpKill: case spv::OpTerminateInvocation: return false;
      case spv::OpUnreachable: return true;
      case spv::OpPhi:
        // Operands come in pairs of value and predecessor block. The value copied is the one whose
        // block was left last, as recorded by the label.
        for (uint32_t k = 0; k + 1 < in.count; k += 2) {
          if (o[k + 1] == prevLabel) {
            memmove(d, R(o[k]), n * 4);
            break;
          }
        }
        break;
      case spv::OpUndef: memset(d, 0, n * 4); break;
      case spv::OpLoad: load(R(o[0]), in.type, d, load); break;
      case spv::OpStore: {
        const uint32_t* ptr = R(o[0]);
        const auto& var = p.variables_[ptr[0]];
        // Uniform data and resources are read-only to the shader, so a store to them has no
        // effect.
        if (var.storage == spv::StorageClassUniform || var.storage == spv::StorageClassUniformConstant) break;
        const uint32_t slots = p.types_[BaseTypeOf(o[0])].slots;
        // The range is checked against the memory of all variables together; a store that would
        // run past its end is skipped.
        if (var.memory + ptr[1] + slots <= mem_.size()) memcpy(&mem_[var.memory + ptr[1]], R(o[1]), slots * 4);
        break;
      }
      case spv::OpAccessChain: case spv::OpInBoundsAccessChain: {
        uint32_t ptr[3];
        memcpy(ptr, R(o[0]), 12);
        // Decides the unit for the whole walk: bytes for uniform blocks, slots for invocation
        // memory.
        const bool bytes = p.variables_[ptr[0]].storage == spv::StorageClassUniform;
        uint32_t t = BaseTypeOf(o[0]);
        // Each index moves the offset and steps the type down one level. For a block of a vec4 and
        // a column-major mat4 at offset 16 with stride 16, indices 1, 2, 3 give 16 + 32 + 12 = 60
        // bytes. The same chain in invocation memory gives 4 + 8 + 3 = 15 slots.
        for (uint32_t k = 1; k < in.count; ++k) {
          const uint32_t index = R(o[k])[0];
          const auto& tt = p.types_[t];
          switch (tt.kind) {
            case ShaderProgram::Type::Struct: {
              uint32_t at = 0;
              for (uint32_t m = 0; m < index && m < tt.members.size(); ++m) at += p.types_[tt.members[m]].slots;
              if (bytes) {
                ptr[1] += tt.memberOffsets[index];
                // The layout is taken from the member, because the matrix type itself does not
                // know its stride or order.
                ptr[2] = tt.memberMatrixStride[index];
              } else {
                ptr[1] += at;
              }
              t = tt.members[index];
              break;
            }
            case ShaderProgram::Type::Array:
              ptr[1] += bytes ? index * tt.arrayStride : index * p.types_[tt.elem].slots;
              t = tt.elem;
              break;
            case ShaderProgram::Type::Matrix:
              ptr[1] += bytes ? ((ptr[2] & 0x80000000u) ? index * 4 : index * (ptr[2] & 0x7FFFFFFF))
                              : index * p.types_[tt.elem].slots;
              t = tt.elem;
              break;
            case ShaderProgram::Type::Vector:
              ptr[1] += bytes ? index * 4 : index;
              t = tt.elem;
              break;
            default:
              break;
          }
        }
        // Only a pointer is produced; no memory is read until a load or store uses it.
        memcpy(d, ptr, 12);
        break;
      }
      case spv::OpCopyObject: case spv::OpCopyLogical: memmove(d, R(o[0]), n * 4); break;
      case spv::OpCompositeConstruct: {
        uint32_t at = 0;
        for (uint32_t k = 0; k < in.count && at < n; ++k) {
          // Each part's width: its register span up to the next id's register, capped by what is left.
          const uint32_t part = PartSlots(o[k]);
          // Parts may be vectors as well as scalars: a vec2 and two floats fill a vec4 at slots 0,
          // 2 and 3. A part's width comes from its type, and the minimum keeps the copy inside the
          // result.
          memmove(d + at, R(o[k]), std::min(part, n - at) * 4);
          at += part;
        }
        break;
      }
      case spv::OpCompositeExtract: case spv::OpCompositeInsert: {
        const bool insert = in.op == spv::OpCompositeInsert;
        // For an insert, the operands are the new part, the composite and then the indices. An
        // extract has no new part, so its composite comes first and its indices start one place
        // earlier.
        const uint32_t composite = insert ? o[1] : o[0];
        uint32_t t = ValueTypeOf(composite), at = 0;
        for (uint32_t k = insert ? 2 : 1; k < in.count; ++k) {
          const auto& tt = p.types_[t];
          const uint32_t index = o[k];
          if (tt.kind == ShaderProgram::Type::Struct) {
            for (uint32_t m = 0; m < index; ++m) at += p.types_[tt.members[m]].slots;
            t = tt.members[index];
          } else {
            // The indices are literals, so they are summed up into one slot offset. Vectors,
            // matrices and arrays all step by the width of their element: index 2 then 1 in a mat4
            // gives 2 * 4 + 1 = 9.
            at += index * p.types_[tt.elem].slots;
            t = tt.elem;
          }
        }
        if (insert) {
          // The whole composite is copied first and the part laid over it, so the source value
          // remains unchanged.
          memmove(d, R(composite), n * 4);
          memmove(d + at, R(o[0]), p.types_[t].slots * 4);
        } else {
          memmove(d, R(composite) + at, n * 4);
        }
        break;
      }
      case spv::OpVectorExtractDynamic: d[0] = R(o[0])[R(o[1])[0]]; break;
      case spv::OpVectorInsertDynamic: {
        uint32_t tmp[16];
        memcpy(tmp, R(o[0]), n * 4);
        // The index is known only at run time; the remainder keeps it inside the vector, so index
        // 5 in a vec4 changes component 1.
        tmp[R(o[2])[0] % n] = R(o[1])[0];
        memcpy(d, tmp, n * 4);
        break;
      }
      case spv::OpVectorShuffle: {
        const uint32_t* a = R(o[0]);
        const uint32_t* b = R(o[1]);
        const uint32_t na = PartSlots(o[0]);
        uint32_t tmp[16];
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t c = o[2 + k];
          // Indices count through both vectors as if joined: with a four-component first operand,
          // index 5 picks b[1]. 0xFFFFFFFF means that the component is undefined, and 0 is used.
          tmp[k] = c == 0xFFFFFFFF ? 0 : c < na ? a[c] : b[c - na];
        }
        memcpy(d, tmp, n * 4);
        break;
      }
      case spv::OpSelect: {
        const uint32_t* c = R(o[0]);
        const uint32_t* a = R(o[1]);
        const uint32_t* b = R(o[2]);
        // A single condition picks the whole value; a vector of conditions picks each component
        // separately.
        const bool scalarCond = PartSlots(o[0]) == 1;
        for (uint32_t k = 0; k < n; ++k) d[k] = (scalarCond ? c[0] : c[k]) ? a[k] : b[k];
        break;
      }
#define FLOAT_BINARY(OP, EXPR)                                   \
  case spv::OP: {                                                \
    const uint32_t* a = R(o[0]);                                 \
    const uint32_t* b = R(o[1]);                                 \
    for (uint32_t k = 0; k < n; ++k) {                           \
      const float x = F(a[k]), y = F(b[k]);                      \
      d[k] = U(EXPR);                                            \
    }                                                            \
    break;                                                       \
  }
      // These work slot by slot, so scalars and vectors share the code. The two remainders differ
      // in sign: for x = -1 and y = 3, OpFRem follows the dividend and gives -1, while OpFMod
      // follows the divisor and gives 2.
      FLOAT_BINARY(OpFAdd, x + y)
      FLOAT_BINARY(OpFSub, x - y)
      FLOAT_BINARY(OpFMul, x * y)
      FLOAT_BINARY(OpFDiv, x / y)
      FLOAT_BINARY(OpFRem, std::fmod(x, y))
      FLOAT_BINARY(OpFMod, x - y * std::floor(x / y))
#undef FLOAT_BINARY
      case spv::OpFNegate:
        // Flipping the sign bit also turns 0 into -0 and leaves the payload of a NaN as it was.
        for (uint32_t k = 0; k < n; ++k) d[k] = R(o[0])[k] ^ 0x80000000u;
        break;
#define INT_BINARY(OP, EXPR)                                     \
  case spv::OP: {                                                \
    const uint32_t* a = R(o[0]);                                 \
    const uint32_t* b = R(o[1]);                                 \
    for (uint32_t k = 0; k < n; ++k) {                           \
      const uint32_t x = a[k], y = b[k];                         \
      d[k] = (uint32_t)(EXPR);                                   \
    }                                                            \
    break;                                                       \
  }
      // Division by zero would trap or be undefined in C++, so it has fixed results: all ones for
      // the quotients and OpUMod, 0 for the signed remainders. Shift counts use their low five
      // bits, so a shift by 33 acts as one by 1. OpSMod takes the divisor's sign: -1 mod 3 gives
      // 2.
      INT_BINARY(OpIAdd, x + y)
      INT_BINARY(OpISub, x - y)
      INT_BINARY(OpIMul, x * y)
      INT_BINARY(OpUDiv, y ? x / y : 0xFFFFFFFFu)
      INT_BINARY(OpSDiv, y ? (int32_t)x / (int32_t)y : -1)
      INT_BINARY(OpUMod, y ? x % y : 0xFFFFFFFFu)
      INT_BINARY(OpSRem, y ? (int32_t)x % (int32_t)y : 0)
      INT_BINARY(OpSMod, y ? (((int32_t)x % (int32_t)y) + (int32_t)y) % (int32_t)y : 0)
      INT_BINARY(OpShiftLeftLogical, x << (y & 31))
      INT_BINARY(OpShiftRightLogical, x >> (y & 31))
      INT_BINARY(OpShiftRightArithmetic, (int32_t)x >> (y & 31))
      INT_BINARY(OpBitwiseAnd, x & y)
      INT_BINARY(OpBitwiseOr, x | y)
      INT_BINARY(OpBitwiseXor, x ^ y)
      INT_BINARY(OpLogicalAnd, (x && y) ? 1 : 0)
      INT_BINARY(OpLogicalOr, (x || y) ? 1 : 0)
      INT_BINARY(OpLogicalEqual, ((x != 0) == (y != 0)) ? 1 : 0)
      INT_BINARY(OpLogicalNotEqual, ((x != 0) != (y != 0)) ? 1 : 0)
      INT_BINARY(OpIEqual, x == y)
      INT_BINARY(OpINotEqual, x != y)
      INT_BINARY(OpULessThan, x < y)
      INT_BINARY(OpULessThanEqual, x <= y)
      INT_BINARY(OpUGreaterThan, x > y)
      INT_BINARY(OpUGreaterThanEqual, x >= y)
      INT_BINARY(OpSLessThan, (int32_t)x < (int32_t)y)
      INT_BINARY(OpSLessThanEqual, (int32_t)x <= (int32_t)y)
      INT_BINARY(OpSGreaterThan, (int32_t)x > (int32_t)y)
      INT_BINARY(OpSGreaterThanEqual, (int32_t)x >= (int32_t)y)
#undef INT_BINARY
#define FLOAT_COMPARE(OP, EXPR)                                  \
  case spv::OP: {                                                \
    const uint32_t* a = R(o[0]);                                 \
    const uint32_t* b = R(o[1]);                                 \
    for (uint32_t k = 0; k < n; ++k) {                           \
      const float x = F(a[k]), y = F(b[k]);                      \
      d[k] = (EXPR) ? 1 : 0;                                     \
    }                                                            \
    break;                                                       \
  }
      FLOAT_COMPARE(OpFOrdEqual, x == y)
      FLOAT_COMPARE(OpFOrdNotEqual, x != y && !std::isnan(x) && !std::isnan(y))
      FLOAT_COMPARE(OpFOrdLessThan, x < y)
      FLOAT_COMPARE(OpFOrdGreaterThan, x > y)
      FLOAT_COMPARE(OpFOrdLessThanEqual, x <= y)
      FLOAT_COMPARE(OpFOrdGreaterThanEqual, x >= y)
      FLOAT_COMPARE(OpFUnordEqual, !(x != y))
      FLOAT_COMPARE(OpFUnordNotEqual, x != y)
      FLOAT_COMPARE(OpFUnordLessThan, !(x >= y))
      FLOAT_COMPARE(OpFUnordGreaterThan, !(x <= y))
      FLOAT_COMPARE(OpFUnordLessThanEqual, !(x > y))
      FLOAT_COMPARE(OpFUnordGreaterThanEqual, !(x < y))
#undef FLOAT_COMPARE
      case spv::OpLogicalNot:
        // Writes 0 or 1 again, which keeps booleans in the form that the comparisons produce.
        for (uint32_t k = 0; k < n; ++k) d[k] = R(o[0])[k] ? 0 : 1;
        break;
      case spv::OpNot:
        for (uint32_t k = 0; k < n; ++k) d[k] = ~R(o[0])[k];
        break;
      case spv::OpSNegate:
        // Unsigned subtraction wraps, so the most negative integer maps to itself without signed
        // overflow.
        for (uint32_t k = 0; k < n; ++k) d[k] = 0u - R(o[0])[k];
        break;
      case spv::OpIsNan:
        for (uint32_t k = 0; k < n; ++k) d[k] = std::isnan(F(R(o[0])[k])) ? 1 : 0;
        break;
      case spv::OpIsInf:
        for (uint32_t k = 0; k < n; ++k) d[k] = std::isinf(F(R(o[0])[k])) ? 1 : 0;
        break;
      case spv::OpAny: case spv::OpAll: {
        const uint32_t* a = R(o[0]);
        // The width comes from the operand, because the result is a single boolean.
        const uint32_t m = PartSlots(o[0]);
        bool any = false, all = true;
        for (uint32_t k = 0; k < m; ++k) any |= a[k] != 0, all &= a[k] != 0;
        d[0] = (in.op == spv::OpAny ? any : all) ? 1 : 0;
        break;
      }
      case spv::OpConvertFToU:
        for (uint32_t k = 0; k < n; ++k) {
          const float f = F(R(o[0])[k]);
          // Casting an out-of-range float is undefined in C++, so the range is tested first. NaN
          // and negative values give 0, and from 4294967040, the largest float below 2^32, upward
          // the result is 0xFFFFFFFF.
          d[k] = std::isnan(f) || f <= 0 ? 0 : f >= 4294967040.0f ? 0xFFFFFFFFu : (uint32_t)f;
        }
        break;
      case spv::OpConvertFToS:
        for (uint32_t k = 0; k < n; ++k) {
          const float f = F(R(o[0])[k]);
          // The signed form clamps at both ends: NaN gives 0, and 2147483520 is the largest float
          // below 2^31.
          d[k] = std::isnan(f) ? 0 : f >= 2147483520.0f ? 0x7FFFFFFF : f <= -2147483648.0f ? 0x80000000u : (uint32_t)(int32_t)f;
        }
        break;
      case spv::OpConvertUToF:
        for (uint32_t k = 0; k < n; ++k) d[k] = U((float)R(o[0])[k]);
        break;
      case spv::OpConvertSToF:
        for (uint32_t k = 0; k < n; ++k) d[k] = U((float)(int32_t)R(o[0])[k]);
        break;
      case spv::OpBitcast: memmove(d, R(o[0]), n * 4); break;
      case spv::OpVectorTimesScalar: case spv::OpMatrixTimesScalar: {
        const float s = F(R(o[1])[0]);
        // A matrix is just a longer run of slots, so one loop serves both instructions.
        for (uint32_t k = 0; k < n; ++k) d[k] = U(F(R(o[0])[k]) * s);
        break;
      }
      case spv::OpDot: {
        const uint32_t m = PartSlots(o[0]);
        float sum = 0;
        for (uint32_t k = 0; k < m; ++k) sum += F(R(o[0])[k]) * F(R(o[1])[k]);
        d[0] = U(sum);
        break;
      }
      case spv::OpMatrixTimesVector: {
        // Columns of the matrix, weighted by the vector's components.
        const uint32_t* m = R(o[0]);
        const uint32_t* v = R(o[1]);
        const uint32_t cols = PartSlots(o[1]);
        float acc[16] = {};
        for (uint32_t c = 0; c < cols; ++c) {
          // n is the number of rows, as the result is one column long, so column c starts at slot
          // c * n.
          for (uint32_t rr = 0; rr < n; ++rr) acc[rr] += F(m[c * n + rr]) * F(v[c]);
        }
        for (uint32_t rr = 0; rr < n; ++rr) d[rr] = U(acc[rr]);
        break;
      }
      case spv::OpVectorTimesMatrix: {
        // One dot product per column.
        const uint32_t* v = R(o[0]);
        const uint32_t* m = R(o[1]);
        const uint32_t rows = PartSlots(o[0]);
        float acc[16] = {};
        for (uint32_t c = 0; c < n; ++c) {
          // The vector stands on the left, so each column of the matrix yields one component of
          // the result.
          for (uint32_t rr = 0; rr < rows; ++rr) acc[c] += F(v[rr]) * F(m[c * rows + rr]);
        }
        for (uint32_t c = 0; c < n; ++c) d[c] = U(acc[c]);
        break;
      }
      case spv::OpMatrixTimesMatrix: {
        const auto& rt = typeOf(in.type);
        const uint32_t rows = p.types_[rt.elem].count, cols = rt.count;
        // The number of columns in the left operand, which must equal the height of the right
        // operand's columns. A left matrix of 12 slots with 3 rows gives 4.
        const uint32_t inner = PartSlots(o[0]) / rows;
        const uint32_t* a = R(o[0]);
        const uint32_t* b = R(o[1]);
        float acc[16] = {};
        for (uint32_t c = 0; c < cols; ++c)
          for (uint32_t rr = 0; rr < rows; ++rr)
            for (uint32_t k = 0; k < inner; ++k) acc[c * rows + rr] += F(a[k * rows + rr]) * F(b[c * inner + k]);
        for (uint32_t k = 0; k < rows * cols; ++k) d[k] = U(acc[k]);
        break;
      }
      case spv::OpTranspose: {
        const auto& rt = typeOf(in.type);
        // These are the dimensions of the result. A column of the source is therefore cols slots
        // long, and result column c, row rr comes from source slot rr * cols + c.
        const uint32_t rows = p.types_[rt.elem].count, cols = rt.count;
        uint32_t tmp[16];
        for (uint32_t c = 0; c < cols; ++c)
          for (uint32_t rr = 0; rr < rows; ++rr) tmp[c * rows + rr] = R(o[0])[rr * cols + c];
        memcpy(d, tmp, n * 4);
        break;
      }
      case spv::OpSampledImage:
        // No texture is touched here: the two register numbers are paired up, and the sampling
        // instruction resolves them against the bound resources.
        d[0] = R(o[0])[0];
        d[1] = R(o[1])[0];
        break;
      case spv::OpImage: d[0] = R(o[0])[0]; break;
      case spv::OpImageSampleImplicitLod: case spv::OpImageSampleExplicitLod: {
        const uint32_t* si = R(o[0]);
        const uint32_t* uv = R(o[1]);
        float c[4] = {0, 0, 0, 0};
        const uint32_t view = si[0], samp = si[1];
        // A register number outside the tables or an empty sampler slot leaves the colour at zero.
        if (view < PipelineState::kViews && samp < PipelineState::kSamplers && res_.samplers[samp]) {
          SamplePlane(res_.views[view], *res_.samplers[samp], F(uv[0]), F(uv[1]), c);
        }
        for (uint32_t k = 0; k < n && k < 4; ++k) d[k] = U(c[k]);
        break;
      }
      case spv::OpImageFetch: {
        const uint32_t view = R(o[0])[0];
        const uint32_t* xy = R(o[1]);
        float c[4] = {0, 0, 0, 0};
        // Fetches take integer texel coordinates and use no sampler, so there is neither filtering
        // nor an addressing mode. The coordinates are read as signed, so a negative one is
        // recognised as outside the plane.
        if (view < PipelineState::kViews) LoadTexel(res_.views[view], (int32_t)xy[0], (int32_t)xy[1], c);
        for (uint32_t k = 0; k < n && k < 4; ++k) d[k] = U(c[k]);
        break;
      }
      case spv::OpExtInst: {
        // Function numbers have meaning only within their instruction set. One from another set
        // ends the invocation here with the outputs written so far.
        if (o[0] != p.glslExt_) return true;
        const uint32_t f = o[1];
        // Operands 0 and 1 are the set and the function, so arguments start at 2. Those a function
        // does not have stay null and are read as 0 below.
        const uint32_t* a = in.count > 2 ? R(o[2]) : nullptr;
        const uint32_t* b = in.count > 3 ? R(o[3]) : nullptr;
        const uint32_t* c = in.count > 4 ? R(o[4]) : nullptr;
        // The result type decides between the integer and float tables, and for a vector it is the
        // type of its components.
        const bool isInt = scalarKind(in.type) == ShaderProgram::Type::Int;
        if (f == GLSLstd450Length || f == GLSLstd450Distance) {
          // The result is a single float, so the number of components has to come from the
          // argument.
          const uint32_t m = PartSlots(o[2]);
          float sum = 0;
          for (uint32_t k = 0; k < m; ++k) {
            const float v = f == GLSLstd450Length ? F(a[k]) : F(a[k]) - F(b[k]);
            sum += v * v;
          }
          d[0] = U(std::sqrt(sum));
          break;
        }
        if (f == GLSLstd450Normalize) {
          float sum = 0;
          for (uint32_t k = 0; k < n; ++k) sum += F(a[k]) * F(a[k]);
          // A zero vector makes this infinite, and 0 times infinity then gives NaN in each
          // component.
          const float inv = 1.0f / std::sqrt(sum);
          for (uint32_t k = 0; k < n; ++k) d[k] = U(F(a[k]) * inv);
          break;
        }
        if (f == GLSLstd450Cross) {
          const float x[3] = {F(a[0]), F(a[1]), F(a[2])}, y[3] = {F(b[0]), F(b[1]), F(b[2])};
          const float z[3] = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
          for (int k = 0; k < 3; ++k) d[k] = U(z[k]);
          break;
        }
        // What remains works per component. Sixteen slots hold the largest matrix, four by four.
        uint32_t tmp[16];
        for (uint32_t k = 0; k < n; ++k) {
          if (isInt) {
            // Signed and unsigned functions share the loop, so both readings of the same bits are
            // prepared. 0xFFFFFFFF is -1 for SMin and the largest value for UMin.
            const int32_t x = (int32_t)a[k], y = b ? (int32_t)b[k] : 0, z = c ? (int32_t)c[k] : 0;
            const uint32_t ux = a[k], uy = b ? b[k] : 0, uz = c ? c[k] : 0;
            switch (f) {
              case GLSLstd450SAbs: tmp[k] = (uint32_t)std::abs(x); break;
              case GLSLstd450SSign: tmp[k] = (uint32_t)((x > 0) - (x < 0)); break;
              case GLSLstd450SMin: tmp[k] = (uint32_t)std::min(x, y); break;
              case GLSLstd450SMax: tmp[k] = (uint32_t)std::max(x, y); break;
              case GLSLstd450UMin: tmp[k] = std::min(ux, uy); break;
              case GLSLstd450UMax: tmp[k] = std::max(ux, uy); break;
              case GLSLstd450SClamp: tmp[k] = (uint32_t)std::min(std::max(x, y), z); break;
              case GLSLstd450UClamp: tmp[k] = std::min(std::max(ux, uy), uz); break;
              default: tmp[k] = 0; break;
            }
            continue;
          }
          const float x = F(a[k]), y = b ? F(b[k]) : 0, z = c ? F(c[k]) : 0;
          float v = 0;
          switch (f) {
            case GLSLstd450Round: v = std::round(x); break;
            // In the default rounding mode a half goes to the even neighbour, so 2.5 gives 2,
            // while std::round above takes halves away from zero and gives 3.
            case GLSLstd450RoundEven: v = std::nearbyint(x); break;
            case GLSLstd450Trunc: v = std::trunc(x); break;
            case GLSLstd450FAbs: v = std::fabs(x); break;
            // Zero gives 0, and so does NaN, because both comparisons are false.
            case GLSLstd450FSign: v = (float)((x > 0) - (x < 0)); break;
            case GLSLstd450Floor: v = std::floor(x); break;
            case GLSLstd450Ceil: v = std::ceil(x); break;
            case GLSLstd450Fract: v = x - std::floor(x); break;
            case GLSLstd450Radians: v = x * 0.017453292519943295f; break;
            case GLSLstd450Degrees: v = x * 57.29577951308232f; break;
            case GLSLstd450Sin: v = std::sin(x); break;
            case GLSLstd450Cos: v = std::cos(x); break;
            case GLSLstd450Tan: v = std::tan(x); break;
            case GLSLstd450Asin: v = std::asin(x); break;
            case GLSLstd450Acos: v = std::acos(x); break;
            case GLSLstd450Atan: v = std::atan(x); break;
            case GLSLstd450Atan2: v = std::atan2(x, y); break;
            case GLSLstd450Sinh: v = std::sinh(x); break;
            case GLSLstd450Cosh: v = std::cosh(x); break;
            case GLSLstd450Tanh: v = std::tanh(x); break;
            // HLSL's pow is exp2(y * log2(x)): negative bases give NaN, 0^y gives 0 for y > 0.
            case GLSLstd450Pow: v = x < 0 ? NAN : std::pow(x, y); break;
            case GLSLstd450Exp: v = std::exp(x); break;
            case GLSLstd450Log: v = std::log(x); break;
            case GLSLstd450Exp2: v = std::exp2(x); break;
            case GLSLstd450Log2: v = std::log2(x); break;
            case GLSLstd450Sqrt: v = std::sqrt(x); break;
            case GLSLstd450InverseSqrt: v = 1.0f / std::sqrt(x); break;
            // fmin and fmax return the other operand when one is NaN, which is what the N variants
            // require, so both variants share the code.
            case GLSLstd450FMin: case GLSLstd450NMin: v = std::fmin(x, y); break;
            case GLSLstd450FMax: case GLSLstd450NMax: v = std::fmax(x, y); break;
            case GLSLstd450FClamp: case GLSLstd450NClamp: v = std::fmin(std::fmax(x, y), z); break;
            // The third argument is the weight: 0 gives x and 1 gives y.
            case GLSLstd450FMix: v = x + (y - x) * z; break;
            // The edge is the first argument and the tested value the second; a value equal to the
            // edge gives 1.
            case GLSLstd450Step: v = y < x ? 0.0f : 1.0f; break;
            case GLSLstd450SmoothStep: {
              // x and y are the edges and z the value. With edges 0 and 1, a value of 0.25 gives t
              // = 0.25 and a result of 0.0625 * 2.5 = 0.15625.
              const float t = std::fmin(std::fmax((z - x) / (y - x), 0.0f), 1.0f);
              v = t * t * (3 - 2 * t);
              break;
            }
            case GLSLstd450Fma: v = x * y + z; break;
            // The exponent is an integer operand, so its raw slot is used instead of y, which
            // holds the same bits read as a float.
            case GLSLstd450Ldexp: v = std::ldexp(x, (int32_t)b[k]); break;
            // An unsupported float function yields NaN and the shader goes on, whereas the integer
            // table above yields 0.
            default: v = NAN; break;
          }
          tmp[k] = U(v);
        }
        memcpy(d, tmp, n * 4);
        break;
      }
      default:
        return true;  // not in the subset: the invocation stops with what it has
    }
  }
  return true;
}

}  // namespace wincompat::d3d11
